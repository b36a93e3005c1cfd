#pragma once
// The exchange log of one polling thread ("Thread<N>.txt") and the time-setting log
// ("Timesync.txt"). Frames are always dumped through HexDumpMasked, so an open-channel password
// never reaches either file; and since a line may hear its own request back (a half-duplex
// converter's echo), the passwords of the last open-channel requests sent are masked in every
// line of the exchange log as well, wherever they show.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/protocol/frames.h"
#include "core/shared_value.h"

namespace orv {

class ExchangeLog {
 public:
  // `file` is usually ThreadLogName(n) relative to the current directory.
  ExchangeLog(std::filesystem::path file, const Clock& clock);
  static std::filesystem::path ThreadLogName(int threadNumber);

  // Nothing is written while it is off.
  void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  // From now on the log is on exactly while `on` is (the setting Save_Obmen_v_File, which the
  // main window switches while the lines run); `on` outlives the log.
  void Follow(const SharedFlag& on) { follow_ = &on; }
  bool Enabled() const { return follow_ ? follow_->load() : enabled_.load(std::memory_order_relaxed); }

  // time + " -> " + dump; `frameOffset` as HexDumpMasked (8 for a gateway packet).
  void Sent(ByteView frame, size_t frameOffset = 0);
  // time + " <- " + dump.
  void Received(ByteView bytes);
  // time + " прозр. канал -> " + dump (a request forwarded from a transparent channel).
  void Transparent(ByteView frame);
  // time + `text` (the text carries its own leading blanks, e.g. " Start read ").
  void Line(std::string_view text);
  // Time of day as the log lines start ("hh:nn:ss").
  std::string TimeText() const;
  const std::filesystem::path& File() const { return file_; }

 private:
  // Appends the line with every password sent lately masked.
  void Write(std::string line);
  std::filesystem::path file_;
  const Clock& clock_;
  std::atomic<bool> enabled_{false};
  const SharedFlag* follow_ = nullptr;
  // The six password bytes of the last open-channel requests sent (a line may serve meters with
  // different passwords), as their hex dump text.
  std::array<std::string, 4> secrets_;
  size_t nextSecret_ = 0;
};

// "Timesync.txt": written whatever Save_Obmen_v_File says, but only during the first 92 hours
// after the program started.
class TimesyncLog {
 public:
  static constexpr int64_t kWindowMs = 92LL * 3600 * 1000;
  // `programStartMs` is the clock's MonotonicMs() when the program started.
  TimesyncLog(std::filesystem::path file, const Clock& clock, int64_t programStartMs);
  bool Active() const;
  // "Синхронизация времени hh:nn:ss -> " + dump
  void Request(ByteView frame);
  // "Ответ hh:nn:ss <- " + dump
  void Answer(ByteView answer);

 private:
  std::filesystem::path file_;
  const Clock& clock_;
  int64_t startMs_;
};

}  // namespace orv

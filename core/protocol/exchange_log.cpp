/*
 * Appends time-stamped lines about meter exchanges to text files, with frames as hex dumps. In
 * ExchangeLog the logging calls test Enabled and end in Write, which hides recently sent
 * passwords. Sent fills that password list, so it has to run before the echo of the same frame is
 * logged. TimesyncLog has no such switch or list and goes by elapsed time.
 */
#include "core/protocol/exchange_log.h"

#include <algorithm>

#include "core/datetime.h"
#include "core/protocol/text_lines.h"

namespace orv {

ExchangeLog::ExchangeLog(std::filesystem::path file, const Clock& clock) : file_(std::move(file)), clock_(clock) {}

std::filesystem::path ExchangeLog::ThreadLogName(int threadNumber) {
  return "Thread" + std::to_string(threadNumber) + ".txt";
}

std::string ExchangeLog::TimeText() const { return FormatTime(clock_.NowLocal()); }

void ExchangeLog::Sent(ByteView frame, size_t frameOffset) {
  // The password is noted even while the log is off, so an echo is still masked if logging is
  // switched on between request and answer.
  if (frame.size() >= frameOffset + 2 + kPasswordLength && frame[frameOffset + 1] == kReqOpenChannel) {
    std::string secret = HexDump(frame.subspan(frameOffset + 2, kPasswordLength));
    // A password already held takes no new slot, so the slots keep four different ones; a fifth
    // replaces the oldest.
    if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) {
      secrets_[nextSecret_] = std::move(secret);
      nextSecret_ = (nextSecret_ + 1) % secrets_.size();
    }
  }
  if (Enabled()) Write(TimeText() + " -> " + HexDumpMasked(frame, frameOffset));
}

void ExchangeLog::Received(ByteView bytes) {
  if (Enabled()) Write(TimeText() + " <- " + HexDump(bytes));
}

void ExchangeLog::Transparent(ByteView frame) {
  if (Enabled()) Write(TimeText() + " прозр. канал -> " + HexDumpMasked(frame));
}

void ExchangeLog::Line(std::string_view text) {
  if (Enabled()) Write(TimeText() + std::string(text));
}

void ExchangeLog::Write(std::string line) {
  constexpr size_t kByteText = 3;  // "31 "
  constexpr std::string_view kMask = "** ";
  auto maskAt = [&line, kMask](size_t at, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) line.replace(at + i * kByteText, kByteText, kMask);
  };
  for (const std::string& secret : secrets_) {
    // An unused slot is empty text, which find would match at any position.
    if (secret.empty()) continue;
    for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at)) maskAt(at, kPasswordLength);
    // An echo split between two reads shows the password's head at the end of one dump and its
    // tail at the start of the next: two bytes or more of either are masked there too.
    for (size_t bytes = kPasswordLength - 1; bytes >= 2; --bytes) {
      // Longest piece first: with password bytes 31 32 33 34 35 36, a line ending in "31 32 33 "
      // gets three bytes masked, and the loop below catches "34 35 36 " at the start of the next
      // dump.
      const std::string head = secret.substr(0, bytes * kByteText);
      if (line.size() >= head.size() && line.compare(line.size() - head.size(), head.size(), head) == 0) {
        maskAt(line.size() - head.size(), bytes);
        break;
      }
    }
    for (size_t bytes = kPasswordLength - 1; bytes >= 2; --bytes) {
      const std::string tail = secret.substr(secret.size() - bytes * kByteText);
      const size_t dump = line.find("<- ");
      if (dump != std::string::npos && line.compare(dump + 3, tail.size(), tail) == 0) {
        maskAt(dump + 3, bytes);
        break;
      }
    }
  }
  AppendLineToFile(line, file_);
}

TimesyncLog::TimesyncLog(std::filesystem::path file, const Clock& clock, int64_t programStartMs)
    : file_(std::move(file)), clock_(clock), startMs_(programStartMs) {}

// Elapsed time comes from MonotonicMs, not from the local time shown in the lines; at exactly 92
// hours the log is already closed.
bool TimesyncLog::Active() const { return clock_.MonotonicMs() - startMs_ < kWindowMs; }

void TimesyncLog::Request(ByteView frame) {
  if (Active())
    AppendLineToFile("Синхронизация времени " + FormatTime(clock_.NowLocal()) + " -> " + HexDumpMasked(frame), file_);
}

void TimesyncLog::Answer(ByteView answer) {
  if (Active()) AppendLineToFile("Ответ " + FormatTime(clock_.NowLocal()) + " <- " + HexDump(answer), file_);
}

}  // namespace orv

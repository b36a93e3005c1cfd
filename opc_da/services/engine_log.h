#pragma once
// The engine log "OPCLog.txt" and the engine's message box.
//
// The log is off unless the engine opens it; every line is appended and the file closed at
// once, so the log survives a crash. Lines are windows-1251 like every log of the program.
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace orv::opcda {

// Message-box kinds and results, as the engine asks for them.
enum class MessageKind { Warning, Error, Information, Confirmation };
enum MessageButtons : unsigned short { kButtonYes = 0x0001, kButtonNo = 0x0002, kButtonOk = 0x0004 };
enum class MessageResult { None = 0, Ok = 1, Yes = 6, No = 7 };

// Shows a modal message box and returns the button pressed. The Windows program installs one
// that runs on its main thread; the default shows a system message box on Windows and writes
// the text to standard error elsewhere.
using MessageHandler =
    std::function<MessageResult(const std::string& text, MessageKind kind, unsigned short buttons, unsigned help)>;
void SetEngineMessageHandler(MessageHandler handler);
MessageResult ShowEngineMessage(const std::string& text, MessageKind kind, unsigned short buttons, unsigned help_ctx);

class TLogging {
 public:
  // `file_name` is relative to the current directory; the clock stamps the lines.
  explicit TLogging(std::string file_name, const Clock& clock = SystemClock::Instance());

  void WriteWithTimeStamp(bool on) { mUseTimeStamp = on; }
  // Appends one line, with "dd.mm.yyyy hh:nn:ss->" before it when time stamps are on. An I/O
  // failure shows the engine message box and drops the line.
  void WriteIntoFile(std::string_view aText);
  const std::string& FileName() const { return mFileName; }
  const Clock& GetClock() const { return clock_; }

 private:
  std::string mFileName;
  bool mUseTimeStamp = false;
  const Clock& clock_;
  std::mutex mutex_;
};

// The process-wide log: created by the engine's initialisation when the log is wanted, with
// "OPCLog.txt" and time stamps on; freed with the engine.
void OpenEngineLog(const std::string& file_name = "OPCLog.txt", const Clock& clock = SystemClock::Instance());
void CloseEngineLog();
bool EngineLogOpen();

// One line into the engine log when it is open; nothing otherwise.
void WriteEngineLog(std::string_view text);
// "<date time> <address> <context> - <message>" into the engine log when it is open.
void WriteEngineException(std::string_view context, const std::exception& e);

}  // namespace orv::opcda

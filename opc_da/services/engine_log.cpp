/*
 * Keeps one process-wide log and shows the engine's messages, through an installed handler or a
 * default. The write functions hold g_mutex for the whole write, so the log cannot be closed or
 * replaced under them; TLogging's own mutex guards the file. A failed write shows its message
 * while both are held. A handler must therefore not write to the engine log, as that would lock
 * g_mutex twice on one thread.
 */
#include "opc_da/services/engine_log.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <memory>

#include "core/text.h"
#include "platform/com/strings.h"

namespace orv::opcda {

namespace {

std::mutex g_mutex;  // guards the log; held while a line is written
std::unique_ptr<TLogging> g_log;
std::mutex g_handler_mutex;  // a failing write shows a message while g_mutex is held
MessageHandler g_handler;

MessageResult DefaultMessage(const std::string& text, MessageKind kind, unsigned short buttons, unsigned) {
#ifdef _WIN32
  UINT type = MB_TASKMODAL | MB_SETFOREGROUND;
  switch (kind) {
    case MessageKind::Warning: type |= MB_ICONWARNING; break;
    case MessageKind::Error: type |= MB_ICONERROR; break;
    case MessageKind::Information: type |= MB_ICONINFORMATION; break;
    case MessageKind::Confirmation: type |= MB_ICONQUESTION; break;
  }
  // The system box has no button set with a single Yes: it gets OK, which answers as Yes.
  type |= (buttons & kButtonYes) && (buttons & kButtonNo) ? MB_YESNO : MB_OK;
  const auto wide = com::FromUtf8(text);
  switch (MessageBoxW(nullptr, wide.c_str(), L"OPC", type)) {
    case IDYES: return MessageResult::Yes;
    case IDNO: return MessageResult::No;
    case IDOK: return (buttons & kButtonYes) ? MessageResult::Yes : MessageResult::Ok;
    // Also reached when the box could not be shown and MessageBoxW returns 0.
    default: return MessageResult::None;
  }
#else
  (void)kind;
  std::cerr << text << '\n';
  return (buttons & kButtonYes) ? MessageResult::Yes : MessageResult::Ok;
#endif
}

}  // namespace

void SetEngineMessageHandler(MessageHandler handler) {
  std::lock_guard lock(g_handler_mutex);
  g_handler = std::move(handler);
}

MessageResult ShowEngineMessage(const std::string& text, MessageKind kind, unsigned short buttons, unsigned help_ctx) {
  MessageHandler handler;
  {
    // The handler is copied so that it runs unlocked: a modal box then holds up no other message,
    // and the handler may install another.
    std::lock_guard lock(g_handler_mutex);
    handler = g_handler;
  }
  return handler ? handler(text, kind, buttons, help_ctx) : DefaultMessage(text, kind, buttons, help_ctx);
}

// The clock is kept by reference and must outlive the log.
TLogging::TLogging(std::string file_name, const Clock& clock) : mFileName(std::move(file_name)), clock_(clock) {}

void TLogging::WriteIntoFile(std::string_view aText) {
  auto fail = [](int step, int error) {
    ShowEngineMessage("WriteToLogFile " + std::to_string(step) + " Error: " + std::to_string(error),
                      MessageKind::Confirmation, kButtonYes, 0);
  };
  std::string line;
  if (mUseTimeStamp) line = FormatDefaultDateTime(clock_.NowLocal()) + "->";
  line += aText;
  // Binary append mode translates no line ends, so the carriage return is added here.
  line = Utf8ToCp1251(line) + "\r\n";

  std::lock_guard lock(mutex_);
  // Cleared before each step so that a message cannot report an error left by an earlier call.
  errno = 0;
  std::FILE* f = std::fopen(mFileName.c_str(), "ab");
  if (!f) {
    fail(4, errno);
    return;
  }
  errno = 0;
  // Flushing here brings out a write error, such as a full disk, that buffering would delay until
  // the close.
  if (std::fwrite(line.data(), 1, line.size(), f) != line.size() || std::fflush(f) != 0) fail(2, errno);
  errno = 0;
  if (std::fclose(f) != 0) fail(3, errno);
}

void OpenEngineLog(const std::string& file_name, const Clock& clock) {
  // Built before the lock is taken; the assignment then frees any log that was open.
  auto log = std::make_unique<TLogging>(file_name, clock);
  log->WriteWithTimeStamp(true);
  std::lock_guard lock(g_mutex);
  g_log = std::move(log);
}

void CloseEngineLog() {
  std::lock_guard lock(g_mutex);
  g_log.reset();
}

bool EngineLogOpen() {
  std::lock_guard lock(g_mutex);
  return g_log != nullptr;
}

void WriteEngineLog(std::string_view text) {
  std::lock_guard lock(g_mutex);
  if (g_log) g_log->WriteIntoFile(text);
}

void WriteEngineException(std::string_view context, const std::exception& e) {
  std::lock_guard lock(g_mutex);
  if (!g_log) return;
  // Where the exception was raised is not known in C++: the line names the exception object.
  char address[2 * sizeof(void*) + 1];
  // In a 64-bit build this is 16 zero-padded hex digits, and the buffer holds 17 with the
  // terminator.
  std::snprintf(address, sizeof address, "%0*" PRIXPTR, static_cast<int>(2 * sizeof(void*)),
                reinterpret_cast<std::uintptr_t>(&e));
  std::string line = FormatDefaultDateTime(g_log->GetClock().NowLocal());
  line += ' ';
  line += address;
  line += ' ';
  line += context;
  line += " - ";
  line += e.what();
  g_log->WriteIntoFile(line);
}

}  // namespace orv::opcda

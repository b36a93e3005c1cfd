#include "core/protocol/exchange_log.h"

#include "core/datetime.h"
#include "core/protocol/text_lines.h"

namespace orv {

ExchangeLog::ExchangeLog(std::filesystem::path file, const Clock& clock) : file_(std::move(file)), clock_(clock) {}

std::filesystem::path ExchangeLog::ThreadLogName(int threadNumber) {
  return "Thread" + std::to_string(threadNumber) + ".txt";
}

std::string ExchangeLog::TimeText() const { return FormatTime(clock_.NowLocal()); }

void ExchangeLog::Sent(ByteView frame, size_t frameOffset) {
  if (Enabled()) AppendLineToFile(TimeText() + " -> " + HexDumpMasked(frame, frameOffset), file_);
}

void ExchangeLog::Received(ByteView bytes) {
  if (Enabled()) AppendLineToFile(TimeText() + " <- " + HexDump(bytes), file_);
}

void ExchangeLog::Transparent(ByteView frame) {
  if (Enabled()) AppendLineToFile(TimeText() + " прозр. канал -> " + HexDumpMasked(frame), file_);
}

void ExchangeLog::Line(std::string_view text) {
  if (Enabled()) AppendLineToFile(TimeText() + std::string(text), file_);
}

TimesyncLog::TimesyncLog(std::filesystem::path file, const Clock& clock, int64_t programStartMs)
    : file_(std::move(file)), clock_(clock), startMs_(programStartMs) {}

bool TimesyncLog::Active() const { return clock_.MonotonicMs() - startMs_ < kWindowMs; }

void TimesyncLog::Request(ByteView frame) {
  if (Active())
    AppendLineToFile("Синхронизация времени " + FormatTime(clock_.NowLocal()) + " -> " + HexDumpMasked(frame), file_);
}

void TimesyncLog::Answer(ByteView answer) {
  if (Active()) AppendLineToFile("Ответ " + FormatTime(clock_.NowLocal()) + " <- " + HexDump(answer), file_);
}

}  // namespace orv

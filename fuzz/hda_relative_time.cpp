// Start and end times that history clients give as relative-time texts ("NOW-1H15M",
// "DAY-1D+7H30M"). Checks: a text resolves the same every time at the same moment; "NOW" is the
// clock's time; a usable result is a time after 1601; the offsets of a text that parses apply
// term by term without leaving the years the calendar knows.
#include <chrono>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "opc_hda/engine/relative_time.h"

using namespace orv;
using namespace orv::hda;
using orv::fuzz::FuzzInput;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  // A moment between 1970 and about 2106, to the second.
  const ManualClock clock(Clock::time_point{} + std::chrono::seconds(in.U32()));
  const std::string text(in.Rest());

  HdaTime first{true, text, 0}, second{true, text, 0};
  const FileTime a = OpcHdaResolveTime(first, clock), b = OpcHdaResolveTime(second, clock);
  FUZZ_CHECK(a == b, "a text resolves differently at the same moment");
  FUZZ_CHECK(a >= 0, "a time before 1601");
  if (a != 0) FUZZ_CHECK(!first.isString && first.fileTime == a, "the resolved time is not written back");

  HdaTime now{true, "NOW", 0};
  FUZZ_CHECK(OpcHdaResolveTime(now, clock) == FileTimeOf(clock.Now()), "NOW is not the clock's time");

  std::vector<TimeOffset> terms;
  if (OpcHdaParseTimeOffsets(text, terms)) {
    CalendarTime c = CalendarOf(FileTimeOf(clock.Now()));
    for (const TimeOffset& t : terms) {
      if (!OpcHdaApplyTimeOffset(c, t)) break;
      FUZZ_CHECK(c.year >= 1600 && c.year <= 9999 && c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31,
                 "an offset left the calendar");
    }
  }
  return 0;
}

// The value lines of the main/reserve link and their splitter, on any line the other end sends.
//
// Checks: a dump line the main writes is read back by the reserve as written (item, quality, the
// time to the second, the name, the value to its printed digits); a date-and-time text that
// parses prints back to the same moment; no line gives a value that is not a finite number; the
// splitter never makes more fields than asked for.
#include <cmath>
#include <string>

#include "core/datetime.h"
#include "core/reserve/reserve_lines.h"
#include "fuzz/fuzz_input.h"

using namespace orv;
using orv::fuzz::FuzzInput;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int32_t item = in.Range(1, 2'000'000);
  const int32_t quality = in.Range(0, 255);
  const double value = std::ldexp(static_cast<int32_t>(in.U32()), in.Range(-20, 20));
  const TDateTime stamp = EncodeDate(in.Range(2001, 2099), in.Range(1, 12), in.Range(1, 28)) +
                          EncodeTime(in.Range(0, 23), in.Range(0, 59), in.Range(0, 59));
  const int fields = in.Range(1, 12);
  const char separator = ";,| \t"[in.Byte() % 5];
  const std::string_view line = in.Rest();
  const TDateTime now = EncodeDate(2024, 5, 1) + EncodeTime(10, 30, 0);

  // The main's own line, read by the reserve (the name without the line's separators).
  const std::string dump = ReserveDumpLine(item, value, quality, stamp, "Ввод 1 Ua");
  std::string_view body(dump);
  FUZZ_CHECK(body.size() >= 2 && body.substr(body.size() - 2) == "\r\n", "a dump line without its line end");
  body.remove_suffix(2);
  const ReserveValueLine back = ParseReserveValueLine(body, now);
  FUZZ_CHECK(back.t_id == item && back.t_Quality == quality && back.Usable(), "a dump line reads back with another item");
  FUZZ_CHECK(std::fabs(back.t_timestamp - stamp) * 86400 < 0.5, "a dump line reads back with another time");
  FUZZ_CHECK(std::fabs(back.t_val - value) <= std::fabs(value) * 1e-6 + 1e-9, "a dump line reads back with another value");

  // Any line.
  const ReserveValueLine any = ParseReserveValueLine(line, now);
  (void)any.Usable();
  FUZZ_CHECK(std::isfinite(any.t_val), "a value line reads as a value that is not a number");
  if (const auto t = ParseDateTimeText(line)) {
    const auto again = ParseDateTimeText(FormatDateTimeMs(*t));
    FUZZ_CHECK(again && std::fabs(*again - *t) * 86400 < 0.002, "a date and time does not print back");
  }
  TSplitArrayvvv split(fields, separator);
  split.SplitString(line);
  FUZZ_CHECK(split.Count() <= fields, "the splitter made more fields than asked for");
  for (int i = 0; i < split.Count(); ++i) (void)split.FindField(split.GetField(i));
  return 0;
}

// Rows of the history data files as the history server reads them.
//
// Input: a row written by the polling side (date fields, value, quality flag), then lines of
// any text. The written row must read back as written; every line must read the same with the
// time cache as without it, and whatever a row yields must be a usable time.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/archives/hda_csv.h"
#include "fuzz/fuzz_input.h"
#include "opc_hda/engine/csv_rows.h"

using namespace orv;
using namespace orv::hda;
using orv::fuzz::FuzzInput;

namespace {

bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void CheckRow(std::string_view row, RowTimeCache& cache) {
  {
    RawValue a, b;
    const bool ok = ParseValRow(row, a, &cache);
    FUZZ_CHECK(ok == ParseValRow(row, b), "VAL row reads differently with the time cache");
    if (ok) {
      FUZZ_CHECK(a.timestamp == b.timestamp && SameDouble(a.value, b.value) && a.quality == b.quality,
                 "VAL row gives other values with the time cache");
      FUZZ_CHECK(a.timestamp >= 0, "VAL row before 1601");
    }
  }
  {
    ModifiedValue a, b;
    const bool ok = ParseModRow(row, a, &cache);
    FUZZ_CHECK(ok == ParseModRow(row, b), "MOD row reads differently with the time cache");
    if (ok)
      FUZZ_CHECK(a.timestamp == b.timestamp && a.modificationTime == b.modificationTime && a.user == b.user &&
                     SameDouble(a.value, b.value) && a.quality == b.quality && a.editType == b.editType,
                 "MOD row gives other values with the time cache");
  }
  {
    AttributeValue a, b;
    const bool ok = ParseAttRow(row, a, &cache);
    FUZZ_CHECK(ok == ParseAttRow(row, b), "ATT row reads differently with the time cache");
    if (ok) FUZZ_CHECK(a.timestamp == b.timestamp && a.attributeId == b.attributeId, "ATT row differs with the time cache");
  }
  {
    Annotation a, b;
    const bool ok = ParseAnnRow(row, a, &cache);
    FUZZ_CHECK(ok == ParseAnnRow(row, b), "ANN row reads differently with the time cache");
    if (ok)
      FUZZ_CHECK(a.timestamp == b.timestamp && a.annotationTime == b.annotationTime && a.annotation == b.annotation &&
                     a.user == b.user,
                 "ANN row gives other values with the time cache");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int year = in.Range(2000, 2199), month = in.Range(1, 12), day = in.Range(1, 28), hour = in.Range(0, 23),
            minute = in.Range(0, 59);
  const int32_t mantissa = static_cast<int32_t>(in.U32());
  const int exponent = in.Range(-8, 8);
  const bool good = in.Bool();
  const double value = std::ldexp(mantissa, exponent * 4);

  // The polling side's row reads back as it was written. Days of the clock changes are left
  // out: there a local time may be missing or twice.
  if (month != 3 && month != 10) {
    const std::string row = HdaRow(CivilDateTime{year, month, day, hour, minute}, FormatHdaGeneral(value), good);
    RawValue r;
    FUZZ_CHECK(ParseValRow(row, r), "a row the polling side writes is refused");
    FUZZ_CHECK(r.quality == (good ? 0x000400C0u : 0x00040000u), "quality of a written row");
    FUZZ_CHECK(std::fabs(r.value - value) <= std::fabs(value) * 1e-14, "value of a written row");
    const CalendarTime c = CalendarOf(r.timestamp);
    const int offsetMinutes = (c.hour * 60 + c.minute) - (hour * 60 + minute);
    FUZZ_CHECK(c.minute == minute && c.second == 0 && (offsetMinutes == -60 || offsetMinutes == -120 ||
                                                       offsetMinutes == 24 * 60 - 60 || offsetMinutes == 24 * 60 - 120),
               "time of a written row");
  }

  RowTimeCache cache;
  std::string_view text = in.Rest();
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view row = text.substr(0, end);
    if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    CheckRow(row, cache);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}

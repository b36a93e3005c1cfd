// SET4TM.val and E.val as they are read back at start, from whatever lies on the disk.
//
// Input: how the meter list looks (meters polled on request, poll lists, names), then the bytes
// of SET4TM.val and of E.val. Checks: a last-poll time or capture time that is loaded names a
// moment (anything else is read as missing); every loaded value is a finite number; what was
// loaded, saved and loaded again saves to the same bytes.
#include <cmath>
#include <string>

#include "core/datetime.h"
#include "core/polling/value_files.h"
#include "core/tables.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"

using namespace orv;
using orv::fuzz::FuzzInput;

namespace {

constexpr int32_t kParams[] = {13, 14, 15, 16, 205, 215, 240, 688};

void Fill(Tables& t, uint8_t onRequest, uint8_t lists) {
  if (t.MeterCount != 3) t.SizeMeterTables(3);
  for (int32_t m = 1; m <= 3; ++m) {
    TSET4TM& meter = t.SET4TM_Array[static_cast<size_t>(m)];
    meter.Name = "Ввод " + std::to_string(m);
    meter.NomerPC = m;
    meter.Zapret_Avto_Opros = (onRequest >> m & 1) != 0;
    meter.Kol_Params = 1 + (lists >> (2 * m) & 3);
    for (int32_t j = 1; j <= meter.Kol_Params; ++j) {
      meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)] = kParams[(m + j * (lists & 3)) % 8];
      meter.Takt_Oprosa[static_cast<size_t>(j)] = 1;
    }
  }
}

void CheckLoaded(const Tables& t) {
  const auto cat = t.catalogue.Get();
  ValueStore::Reader r(t.store);
  for (int32_t item = 0; item < r.Size(); ++item) FUZZ_CHECK(std::isfinite(r.Value(item)), "a loaded value is no number");
  for (int32_t m = 1; m <= 3; ++m) {
    const int32_t last = ItemNumbers::Meter(m, cat->Date_Last_opros);
    if (r.Contains(last)) FUZZ_CHECK(IsDateTimeInRange(r.Value(last)), "a last-poll time names no moment");
    for (int r = 205; r <= 240; ++r) {
      const TEdayCapture& c = t.SET4TM_Array[static_cast<size_t>(m)].Eday_before[static_cast<size_t>(r)];
      FUZZ_CHECK(IsDateTimeInRange(c.CaptureTime), "a capture time names no moment");
      FUZZ_CHECK(std::isfinite(c.Value), "a captured value is no number");
    }
  }
}

std::string Saved(const Tables& t, const std::string& dir) {
  FUZZ_CHECK(SaveValuesFile(dir + "/again.val", t) && SaveDailyEnergyFile(dir + "/againE.val", t), "not saved");
  return platform::ReadWholeFile(dir + "/again.val").value_or("?") + "|" +
         platform::ReadWholeFile(dir + "/againE.val").value_or("?");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = orv::fuzz::TemporaryFolder("value-files");
  FuzzInput in(data, size);
  const uint8_t onRequest = in.Byte();
  const uint8_t lists = in.Byte();
  const std::string_view values = in.Piece();
  const std::string_view daily = in.Rest();
  FUZZ_CHECK(!platform::WriteFileAtomically(dir + "/SET4TM.val", values), "input not written");
  FUZZ_CHECK(!platform::WriteFileAtomically(dir + "/E.val", daily), "input not written");

  // Tables are sized for every possible meter: made once, and every run loads over what the
  // run before left (which the checks hold for as well).
  static Tables a, b;
  Fill(a, onRequest, lists);
  FUZZ_CHECK(LoadValuesFile(dir + "/SET4TM.val", a), "a readable file reported unreadable");
  FUZZ_CHECK(LoadDailyEnergyFile(dir + "/E.val", a), "a readable file reported unreadable");
  CheckLoaded(a);

  const std::string once = Saved(a, dir);
  Fill(b, onRequest, lists);
  FUZZ_CHECK(LoadValuesFile(dir + "/again.val", b) && LoadDailyEnergyFile(dir + "/againE.val", b), "own file unreadable");
  CheckLoaded(b);
  FUZZ_CHECK(Saved(b, dir) == once, "values saved, loaded and saved again changed");
  return 0;
}

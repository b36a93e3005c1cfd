// The meter list SET4TM.cfg as the programs read it (uploaded through the web interface too).
//
// Checks: a malformed list leaves the tables as they were and names a line of the file; a list
// that is read and written back reads the same, so saving twice gives the same bytes.
#include <algorithm>
#include <string>

#include "core/meter_list_file.h"
#include "fuzz/fuzz_input.h"

using namespace orv;

namespace {

// The tables as a program starts with them. Building the tables builds the catalogue, which
// costs more than reading a list, so two are built once and their meter parts reset per input.
Tables& Fresh(Tables& t) {
  t.MeterCount = 0;
  t.SET4TM_Array.assign(ItemNumbers::kInitialMeterTableSize, TSET4TM{});
  t.Telephones.assign(ItemNumbers::kInitialMeterTableSize, TNomerTelefona{});
  t.TransparentChannels.clear();
  t.opcUa = OpcUaSettings{};
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static Tables first, second;
  Tables& tables = Fresh(first);
  const std::string empty = MeterListText(tables);
  // The strict reading of an upload takes a list only when the start-up reading takes it whole.
  bool strictTook = true;
  try {
    MeterListOptions strict;
    strict.strict = true;
    ParseMeterList(bytes, Fresh(second), strict);
  } catch (const MeterListError& e) {
    strictTook = false;
    FUZZ_CHECK(MeterListText(second) == empty, "a refused upload changed the tables");
    const auto lines = static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    FUZZ_CHECK(e.line() >= 1 && e.line() <= lines, "a refusal names a line outside the file");
  }
  const std::string strictText = MeterListText(second);
  try {
    ParseMeterList(bytes, tables);
  } catch (const MeterListError& e) {
    FUZZ_CHECK(!strictTook, "the strict reading took a list the start-up refuses");
    FUZZ_CHECK(MeterListText(tables) == empty, "a malformed list changed the tables");
    const auto lines = static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
    FUZZ_CHECK(e.line() >= 0 && e.line() <= lines, "error names a line outside the file");
    return 0;
  }
  const std::string written = MeterListText(tables);
  FUZZ_CHECK(!strictTook || strictText == written, "the strict reading took other tables than the start-up");
  Tables& again = Fresh(second);
  try {
    ParseMeterList(written, again);
  } catch (const MeterListError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    FUZZ_CHECK(false, "a list written by the program is refused");
  }
  FUZZ_CHECK(again.MeterCount == tables.MeterCount, "meter count changed on the round trip");
  FUZZ_CHECK(MeterListText(again) == written, "a list read back from its own text writes differently");
  return 0;
}

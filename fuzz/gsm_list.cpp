// The modem list SET4TM.gsm as the programs read it. Checks: what is read and written back reads
// the same, so writing twice gives the same bytes; at most 340 modems are taken.
#include <string>

#include "core/gsm_modems.h"
#include "fuzz/fuzz_input.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GsmModemTable table;
  ParseGsmModemText(std::string_view(reinterpret_cast<const char*>(data), size), table);
  FUZZ_CHECK(table.Count() >= 0 && table.Count() <= kMaxModems, "more modems than the table holds");
  const std::string written = GsmModemText(table);
  GsmModemTable again;
  ParseGsmModemText(written, again);
  FUZZ_CHECK(again.Count() == table.Count(), "the modem count changed on the round trip");
  FUZZ_CHECK(GsmModemText(again) == written, "a list read back from its own text writes differently");
  return 0;
}

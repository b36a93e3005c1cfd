// reserv.ini, the settings of the main/reserve link, as the settings dialog and the link read it.
//
// Input: the file's bytes. Checks: the settings read from any file are written back, into the
// same file beside whatever else it holds, and read again as they were.
#include <string>

#include "core/reserve/reserve_lines.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"

using namespace orv;

namespace {

std::string Describe(const ReserveSettings& s) {
  return std::to_string(s.Use_Reserv) + "|" + std::to_string(s.Role_reserv) + "|" + s.IP_adr_Osn_komp + "|" +
         std::to_string(s.IP_Port_Osn_komp) + "|" + std::to_string(s.Timeout_razriv_svyazi) + "|" +
         std::to_string(s.Timeout_reaktivacii) + "|" + s.IP_adr_Reserv_komp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = orv::fuzz::TemporaryFolder("reserv-ini");
  const std::string file = dir + "/reserv.ini";
  FUZZ_CHECK(!platform::WriteFileAtomically(file, std::string_view(reinterpret_cast<const char*>(data), size)),
             "input not written");
  const ReserveSettings read = LoadReserveSettings(file);
  (void)read.IsReserve();
  FUZZ_CHECK(SaveReserveSettings(file, read), "the settings could not be written back");
  FUZZ_CHECK(Describe(LoadReserveSettings(file)) == Describe(read), "the settings read back otherwise");
  return 0;
}

// Start-up of the targets that read times: the run takes a zone whose clocks change, so that they
// meet the hour that occurs twice and the hour that does not occur (and a time cache meets days
// with two offsets).
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::SetTimeZone(orv::fuzz::kZoneWithClockChanges);
  return 0;
}

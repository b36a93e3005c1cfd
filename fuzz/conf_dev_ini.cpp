// conf_dev.ini, where the configurator remembers the service it talks to.
//
// Input: the file's bytes. Checks: the address, port and login read from any file are written
// back, into the same file beside whatever else it holds, and read again as they were.
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/files.h"
#include "windows_app/model/remote_config.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = orv::fuzz::TemporaryFolder("conf-dev-ini");
  const std::string file = dir + "/conf_dev.ini";
  FUZZ_CHECK(!platform::WriteFileAtomically(file, std::string_view(reinterpret_cast<const char*>(data), size)),
             "input not written");
  const app::RemoteEndpoint read = app::LoadRemoteEndpoint(file);
  FUZZ_CHECK(app::SaveRemoteEndpoint(file, read), "the endpoint could not be written back");
  const app::RemoteEndpoint again = app::LoadRemoteEndpoint(file);
  FUZZ_CHECK(again.address == read.address && again.port == read.port && again.login == read.login,
             "the endpoint reads back otherwise");
  return 0;
}

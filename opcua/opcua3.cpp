// The C entry points over one process-wide server instance.
#include "opcua/opcua3.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "opcua/tcp_server.h"
#include "opcua/user_token_crypto.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace {

std::mutex g_lock;                          // guards the pointers below, not the pushes
std::unique_ptr<ua::AddressSpace> g_space;  // replaced only while no server runs
ua::TcpServer* g_server = nullptr;
std::atomic<bool> g_running{false};
// Once set, this stays set until the next create_din_arrays, so after a stop the address space
// must be built again before a server can run.
std::atomic<bool> g_stopRequested{false};

std::string g_identityFolder;             // empty: the library's own folder
bool g_allowPlainPassword = false;

// Null until the first create_din_arrays, so each caller tests the result before using it.
ua::AddressSpace* Space() { return g_space.get(); }

// The folder this library was loaded from.
std::filesystem::path LibraryFolder() {
#if !defined(_WIN32)
  Dl_info info{};
  // The address of one of this library's own functions makes dladdr report this library and not
  // the host program. The reported name can be relative, so it is made absolute before the file
  // name is cut off.
  if (dladdr(reinterpret_cast<void*>(&create_din_arrays), &info) && info.dli_fname)
    return std::filesystem::absolute(std::filesystem::path(info.dli_fname)).parent_path();
#endif
  return std::filesystem::current_path();
}

// Bytes of a name buffer as UTF-8: each byte is one Latin-1 character.
std::string NameOf(const char* bytes, int32_t length, int32_t bufferSize) {
  if (!bytes || length <= 0) return {};
  // The buffer size caps the declared length. A size of zero or less sets no cap, and the length
  // alone decides.
  int32_t n = bufferSize > 0 ? std::min(length, bufferSize) : length;
  std::string out;
  for (int32_t k = 0; k < n; ++k) {
    auto c = static_cast<unsigned char>(bytes[k]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // A character from 0x80 up becomes two bytes, the top two bits in the first and the low six
      // in the second: 0xE9 gives 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

extern "C" {

int32_t DLL_add(int32_t a, int32_t b) { return a + b; }

// Drops all groups and variables of the previous space. This is refused while a server runs,
// because the server works on the space it was given by reference.
int32_t create_din_arrays(int32_t variableCapacity, int32_t groupCapacity) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_running.load()) return -1;
  g_space = std::make_unique<ua::AddressSpace>();
  g_space->Reserve(variableCapacity, groupCapacity);
  g_stopRequested.store(false);
  return 0;
}

int32_t add_new_group(int32_t nameLength, int32_t groupId, const char* nameBytes, int32_t bufferSize) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!Space() || g_running.load()) return -1;
  return Space()->AddGroup(groupId, NameOf(nameBytes, nameLength, bufferSize)) ? 0 : -1;
}

int32_t Add_new_perem(int32_t nameLength, int32_t tag, int32_t typeCode, int32_t groupId, int32_t /*namespaceIndex*/,
                      int32_t writable, const char* nameBytes, int32_t bufferSize) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!Space() || g_running.load()) return -1;
  return Space()->AddVariable(tag, typeCode, groupId, writable != 0, NameOf(nameBytes, nameLength, bufferSize)) ? 0 : -1;
}

// Variables join the server as they are added.
int32_t Add_All_perem_to_serv(void) { return 0; }

int32_t UA_ServerNetworkLayerTCP_dll(int32_t port, int32_t passwordAccess, int32_t userLength, int32_t passwordLength,
                                     opcua3_write_callback writeCallback, const char* credentials, int32_t bufferSize) {
  ua::ServerConfig config;
  config.passwordAccess = passwordAccess != 0;
  if (config.passwordAccess) {
    // User name and password lie back to back with no separator, so lengths 5 and 6 need a buffer
    // of at least 11 bytes.
    if (!credentials || userLength < 0 || passwordLength < 0 || userLength + passwordLength > bufferSize) return -2;
    config.user.assign(credentials, static_cast<size_t>(userLength));
    config.password.assign(credentials + userLength, static_cast<size_t>(passwordLength));
  }
  // The callback's return value is ignored, and a null callback leaves onWrite unset.
  if (writeCallback) config.onWrite = [writeCallback](int32_t tag) { writeCallback(tag); };
  if (port <= 0 || port > 65535) return -3;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    config.allowPlainPassword = g_allowPlainPassword;
    // The u8string makes the path read the bytes as UTF-8 and not in the platform's narrow
    // encoding.
    const std::filesystem::path folder =
        g_identityFolder.empty() ? LibraryFolder()
                                 : std::filesystem::path(std::u8string(g_identityFolder.begin(), g_identityFolder.end()));
    std::string error;  // without a certificate the server still runs; passwords then travel only where allowed
    config.identity = ua::LoadOrCreateIdentity(folder, ua::AddressSpace::kNamespaceUri, error);
  }

  std::unique_ptr<ua::TcpServer> server;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // The lock was released after the settings were read, so the state is tested here, in the same
    // locked block that sets g_running. Two simultaneous calls therefore cannot both start a
    // server.
    if (!Space() || g_running.load()) return -1;
    server = std::make_unique<ua::TcpServer>(*Space(), std::move(config));
    try {
      server->Listen(static_cast<uint16_t>(port));
    } catch (const std::exception&) {
      return -4;
    }
    // Checked under the lock that also publishes g_server: a stop request arriving earlier is seen
    // here, and a later one finds the pointer. Returning destroys the server that was just set up.
    if (g_stopRequested.load()) return 0;  // stopped before it began
    g_server = server.get();
    g_running.store(true);
  }
  // Blocks until the server stops. The lock must not be held here, or setrunning_bool could never
  // get in to stop it.
  server->Run();
  std::lock_guard<std::mutex> lock(g_lock);
  // Cleared under the lock before the local server object is destroyed on return, so
  // setrunning_bool cannot call Stop on a dead object.
  g_server = nullptr;
  g_running.store(false);
  return 0;
}

void setrunning_bool(int32_t running) {
  if (running) return;  // the server runs only through UA_ServerNetworkLayerTCP_dll
  std::lock_guard<std::mutex> lock(g_lock);
  g_stopRequested.store(true);
  if (g_server) g_server->Stop();
}

// Each call replaces both options, and a null or empty folder restores the default. The values are
// read when a server starts, so they are refused while one runs.
int32_t set_security_options(const char* folderBytes, int32_t folderLength, int32_t allowPlainPassword) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_running.load()) return -1;
  g_identityFolder =
      folderBytes && folderLength > 0 ? std::string(folderBytes, static_cast<size_t>(folderLength)) : std::string();
  g_allowPlainPassword = allowPlainPassword != 0;
  return 0;
}

int32_t getrunning_bool(void) { return g_running.load() ? 1 : 0; }

// An unknown tag also gives 0, so the result alone does not tell it from a written 0. The
// variable's type is not checked here, so the caller picks the getter that fits.
int32_t get_int32_valwrite_by_index(int32_t tag) {
  const ua::VarSlot* slot = Space() ? Space()->Slot(tag) : nullptr;
  if (!slot) return 0;
  return slot->writtenInt.load();
}

double get_double_valwrite_by_index(int32_t tag) {
  const ua::VarSlot* slot = Space() ? Space()->Slot(tag) : nullptr;
  if (!slot) return 0;
  return slot->writtenDouble.load();
}

bool get_bool_valwrite_by_index(int32_t tag) {
  const ua::VarSlot* slot = Space() ? Space()->Slot(tag) : nullptr;
  if (!slot) return false;
  return slot->writtenBool.load();
}

int32_t Set_new_val_to_perem(int32_t /*typeCode*/, int32_t tag, int32_t intValue, double doubleValue, uint32_t quality,
                             int64_t sourceTime, int64_t serverTime) {
  // The variable keeps the type it was added with and takes the form of the value that fits it.
  ua::AddressSpace* space = Space();
  // -1 stands both for no address space and for a value that SetValue did not accept.
  return space && space->SetValue(tag, intValue, doubleValue, quality, sourceTime, serverTime) ? 0 : -1;
}

int32_t Set_new_quality_to_perem(int32_t tag, uint32_t quality, int64_t sourceTime, int64_t serverTime) {
  ua::AddressSpace* space = Space();
  return space && space->SetQuality(tag, quality, sourceTime, serverTime) ? 0 : -1;
}

}  // extern "C"

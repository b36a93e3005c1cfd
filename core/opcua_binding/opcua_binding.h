#pragma once
// Publishing the value store over OPC UA through our server library, loaded at run time:
// the address space (one folder per meter, one variable per polled parameter, plus lifebit),
// the server thread, the pushes of values and qualities, and client writes that switch a
// meter's polling off and on.
//
//   OpcUaBinding ua(tables, programFolder, threadMeters);
//   PollingHost host{.ua = &ua, .startOpcUaServer = [&](Tables&) { ua.StartOpcUaServer(); },
//                    .stopOpcUaServer = [&](Tables&) { ua.StopOpcUaServer(); }};
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/datetime.h"
#include "core/opcua_binding/dynamic_library.h"
#include "core/outputs.h"
#include "core/tables.h"

namespace orv {

// Type codes of the library.
enum UaTypeCode : int32_t { kUaBoolean = 0, kUaInt32 = 5, kUaDouble = 10, kUaDateTime = 12 };
constexpr uint32_t kUaQualityBad = 0x80000000u;
constexpr int32_t kUaGroupBase = 80000;  // group id of meter i is 80000 + i

// The library's 13 entry points, bound by name.
struct UaFunctions {
  using WriteCallback = int32_t (*)(int32_t);
  int32_t (*DLL_add)(int32_t, int32_t) = nullptr;
  int32_t (*UA_ServerNetworkLayerTCP_dll)(int32_t, int32_t, int32_t, int32_t, WriteCallback, const char*, int32_t) = nullptr;
  void (*setrunning_bool)(int32_t) = nullptr;
  int32_t (*getrunning_bool)() = nullptr;
  int32_t (*add_new_group)(int32_t, int32_t, const char*, int32_t) = nullptr;
  int32_t (*Add_new_perem)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, int32_t) = nullptr;
  int32_t (*Add_All_perem_to_serv)() = nullptr;
  int32_t (*Set_new_val_to_perem)(int32_t, int32_t, int32_t, double, uint32_t, int64_t, int64_t) = nullptr;
  int32_t (*get_int32_valwrite_by_index)(int32_t) = nullptr;
  double (*get_double_valwrite_by_index)(int32_t) = nullptr;
  bool (*get_bool_valwrite_by_index)(int32_t) = nullptr;
  int32_t (*Set_new_quality_to_perem)(int32_t, uint32_t, int64_t, int64_t) = nullptr;
  int32_t (*create_din_arrays)(int32_t, int32_t) = nullptr;
  // Optional: libraries without it keep their certificate where they like and take no setting.
  int32_t (*set_security_options)(const char*, int32_t, int32_t) = nullptr;
};

// A folder of the address space (TAll_groups_OPC_UA).
struct TAll_groups_OPC_UA {
  std::string Name;
  std::string comment;
  int32_t index1 = 0;
};

// The library's file name in `folder`: opc_ua3.dll on Windows, libopcua3.so elsewhere.
std::filesystem::path UaLibraryPath(const std::filesystem::path& folder);

// Numbers the variables of every meter (descriptors' OPC_UA_nomer_tag, vtDataType_OPC_UA,
// NomerPC); returns the last tag used, 4 when there are no meters.
int32_t AssignUaTagNumbers(Tables& tables);

// A name the library accepts: a leading digit becomes "n", Cyrillic letters become Latin ones,
// blanks and punctuation become "_". UTF-8 in and out.
std::string TranslitToLatin(std::string_view utf8);
// The bytes handed to the library: one byte per character (Latin-1), at most 99 of them;
// characters that have no byte become "_".
std::string UaNameBytes(std::string_view utf8);

int32_t UaTypeOfVarType(uint16_t varType);
// OPC UA time (100-ns ticks since 1601-01-01 UTC) of a local date-time.
int64_t DateTimeToUaTicks(TDateTime local);
inline int64_t DateTimeToUaTime(TDateTime local) { return DateTimeToUaTicks(local); }

class OpcUaBinding final : public UaPublisher {
 public:
  // Reaches a polling thread's copy of a meter (thread number, place in the thread, both
  // 1-based) and applies `change` to it; does nothing when there is no such copy.
  using ThreadMeterAccess = std::function<void(int32_t thread, int32_t place, const std::function<void(TSET4TM&)>& change)>;
  // Where the binding tells what kept the server from serving (the service's or the program's
  // log); called on the server's thread.
  using Log = std::function<void(const std::string& text)>;
  // How long the server waits before it tries again to listen on a port that was taken.
  static constexpr std::chrono::milliseconds kListenRetry{5000};

  OpcUaBinding(Tables& tables, std::filesystem::path programFolder, ThreadMeterAccess threadMeters, Log log = {},
               std::chrono::milliseconds listenRetry = kListenRetry);
  ~OpcUaBinding() override;  // stops the server and waits for its thread
  OpcUaBinding(const OpcUaBinding&) = delete;
  OpcUaBinding& operator=(const OpcUaBinding&) = delete;

  // Loads the library and binds all 13 entry points. On failure OPC UA is off for this run
  // (the setting kept with the meter list is left as it is) and the result is false.
  bool LoadOpcUaLibrary(const std::filesystem::path& folder);
  // At the end of starting polling: builds the address space and starts the server thread.
  // Does nothing when the server is not enabled, or is off for this run.
  void StartOpcUaServer();
  // Stopping polling: asks the library to stop and waits until its thread has unloaded it.
  // A server still waiting for its port stops waiting.
  void StopOpcUaServer();

  // A client wrote the variable `tag` (the library's index).
  void ApplyUaWrite(int32_t tag, int32_t intValue, double doubleValue);

  bool Running() const { return running_.load(); }
  bool OffForThisRun() const { return offForRun_.load(); }
  const std::vector<TAll_groups_OPC_UA>& Groups() const { return groups_; }
  // Why the last load failed.
  const std::string& LastError() const { return lastError_; }

  // UaPublisher: called from polling threads or the main thread while the server runs.
  bool Active() const override;
  void PushValue(const TIndent& item, double value) override;
  void PushBad(const TIndent& item) override;
  void PushLifebit(double second) override;

 private:
  static int32_t UaWriteCallback(int32_t index);
  void OPCUAThreadExecute(int32_t port, bool passwordAccess, std::string credentials, int32_t userLength,
                          int32_t passwordLength);
  void Unload();
  bool Enabled() const;

  Tables& tables_;
  std::filesystem::path programFolder_;
  ThreadMeterAccess threadMeters_;
  Log log_;
  std::chrono::milliseconds listenRetry_;
  std::mutex retryLock_;  // the wait for the next try to listen, cut short by a stop
  std::condition_variable stopped_;
  DynamicLibrary library_;
  UaFunctions fn_;
  // Pushes hold it shared while they call into the library; unloading takes it exclusively,
  // so the library never goes while a push is inside it.
  mutable std::shared_mutex libraryLock_;
  std::atomic<bool> running_{false};
  std::atomic<bool> offForRun_{false};
  std::thread thread_;
  std::vector<TAll_groups_OPC_UA> groups_;
  std::string lastError_;
};

}  // namespace orv

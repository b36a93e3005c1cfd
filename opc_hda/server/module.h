#pragma once
// The process-wide historian singleton that server objects share, and the portable parts of the
// module: the command-line switch, the self-registration block of the configuration file and the
// registry entries the server writes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opc_hda/server/historian.h"

namespace orv::hda {

// How the process makes its historian and what it does when the last client leaves.
struct HistorianHost {
  std::function<std::unique_ptr<COpcHdaHistorian>()> create;
  std::function<void()> quit;  // called after the last release, outside the lock
};
void OpcHdaSetHistorianHost(HistorianHost host);
// Counts one more server object; true only when the historian is up.
bool OpcHdaAcquireHistorian();
// Counts one server object less; the last stops and deletes the historian and quits.
void OpcHdaReleaseHistorian();
COpcHdaHistorian* OpcHdaGetHistorian();

// ---- Command line ------------------------------------------------------------------------------
// Embedding: run, started by COM for a client ("Embedding" or "Automation"); Run: any other start.
enum class Switch { Run, Embedding, RegServer, UnregServer, Service };
// The word after the first "-" or "/", without regard to case.
Switch ParseSwitch(std::string_view commandLine);

// ---- Identity ----------------------------------------------------------------------------------
struct ServerIdentity {
  std::string vendorName = "HistavonDefault";
  std::string applicationName = "OpcHdaServer";
  std::string applicationDescription = "OPC HDA history server for SET-4TM meters";
  std::string appId = "{778F4D15-8401-43D8-A88D-FBFD083538B3}";
  std::string className = "OpcHdaServer";
  std::string classDescription = "OPC HDA history server for SET-4TM meters";
  std::string classVersion = "1";
  std::string clsid = "{6A5EEDEC-1509-4627-997F-993CCB65AB7F}";
  bool wrapper = false;
  bool allowEveryone = false;
  std::string ProgId() const { return vendorName + "." + className + "." + classVersion; }
  std::string VersionIndependentProgId() const { return vendorName + "." + className; }
};
inline constexpr const char* kHdaCategoryId = "{7DE5B060-E089-11D2-A5E6-000086339399}";
inline constexpr const char* kHdaCategoryDescription = "OPC History Data Access Servers Version 1.0";

// Reads the "SelfRegInfo" block of the configuration file. A file without one gets a default block
// added (saved back), and this run keeps the built-in identity. nullopt: built-in identity.
// The root attributes "ServerWrapper" and "AllowEveryoneAccess" are read in either case.
struct SelfRegResult {
  std::optional<ServerIdentity> identity;
  bool wrapper = false;
  bool allowEveryone = false;
  bool blockAdded = false;
};
SelfRegResult ReadSelfRegInfo(const std::filesystem::path& configFile);
// The identity the module runs with.
ServerIdentity ModuleIdentity(const std::filesystem::path& configFile);

// ---- Registry entries --------------------------------------------------------------------------
struct RegistryValue {
  std::string key;    // below HKEY_CLASSES_ROOT
  std::string name;   // empty: the default value
  std::string data;
};
// Every value "regserver" writes (the category and the Everyone permissions aside), in order.
std::vector<RegistryValue> RegistrationEntries(const ServerIdentity& id, const std::string& modulePath,
                                               bool service);
// The trees "unregserver" deletes.
std::vector<std::string> RegistrationTrees(const ServerIdentity& id, const std::string& moduleBaseName);

// ---- Wrapper mode ------------------------------------------------------------------------------
// Classes of this category with a ProgID are served by this server too when "ServerWrapper" is on.
inline constexpr const char* kWrappedCategoryId = "{899A3075-F94E-4695-9DF8-0ED25B02BDBA}";
// What the registry holds about classes (CLSIDs in braces).
class ClassRegistry {
 public:
  virtual ~ClassRegistry() = default;
  virtual std::vector<std::string> ClassesImplementing(const std::string& categoryId) = 0;
  virtual bool HasProgIdKey(const std::string& clsid) = 0;
};
// The CLSIDs that get a class object besides our own: every class of the wrapped category that
// has a ProgID, lower-cased, each once, our own left out, in the order the registry gave them.
std::vector<std::string> WrappedClasses(ClassRegistry& registry, const std::string& ownClsid);

}  // namespace orv::hda

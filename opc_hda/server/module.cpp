/*
 * Two jobs meet here: counting the server objects that share one historian, and working out the
 * identity and registry entries the server is known by. The first acquire creates and starts the
 * historian, and the last release stops it, with a single mutex guarding the pointer, the count
 * and the host callbacks. The host has to be set before the first acquire, which fails without a
 * create function. On the registration side the configuration file yields an identity, or the
 * built-in one stands in, and the registry tables are computed from it as plain data, without
 * touching the registry.
 */
#include "opc_hda/server/module.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/text.h"
#include "platform/files.h"

namespace orv::hda {

namespace pt = boost::property_tree;

namespace {

// The count covers failed acquires too, so it can be above zero while the historian is null.
struct Singleton {
  std::mutex mutex;
  HistorianHost host;
  std::unique_ptr<COpcHdaHistorian> historian;
  uint32_t count = 0;
};
Singleton& TheSingleton() {
  static Singleton s;
  return s;
}

// Also true for malformed text, so callers can treat "missing", "all zero" and "not a GUID" alike.
// With braces the text is 38 characters: the dashes sit at 9, 14, 19 and 24, and the other places
// between the braces must be hex digits.
bool IsNullGuid(const std::string& g) {
  if (g.size() != 38 || g.front() != '{' || g.back() != '}') return true;
  bool anyNonZero = false;
  for (size_t i = 1; i + 1 < g.size(); ++i) {
    const char c = g[i];
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash != (c == '-')) return true;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(c))) return true;
    if (!dash && c != '0') anyNonZero = true;
  }
  return !anyNonZero;
}

}  // namespace

void OpcHdaSetHistorianHost(HistorianHost host) {
  Singleton& s = TheSingleton();
  std::lock_guard lock(s.mutex);
  s.host = std::move(host);
}

// The count goes up before anything can fail, so a call that returns false still needs its
// release. After a failed start the pointer is null again, and the next caller makes a fresh
// attempt.
bool OpcHdaAcquireHistorian() {
  Singleton& s = TheSingleton();
  std::lock_guard lock(s.mutex);
  ++s.count;
  // A client arriving after the first one's start failed gets no null historian.
  if (s.historian) return true;
  if (!s.host.create) return false;
  s.historian = s.host.create();
  if (!s.historian || !s.historian->Start()) {
    s.historian.reset();
    return false;
  }
  return true;
}

// Stop runs under the lock, so a new acquire cannot start a second historian until the old one has
// stopped. The deletion and the quit callback come after the lock is dropped, because the mutex is
// not recursive and a callback that came back into these functions would deadlock. Releases beyond
// the count do nothing.
void OpcHdaReleaseHistorian() {
  Singleton& s = TheSingleton();
  std::function<void()> quit;
  std::unique_ptr<COpcHdaHistorian> gone;
  {
    std::lock_guard lock(s.mutex);
    if (s.count == 0) return;
    if (--s.count != 0) return;
    gone = std::move(s.historian);
    if (gone) gone->Stop();
    quit = s.host.quit;
  }
  gone.reset();
  if (quit) quit();
}

// The pointer is borrowed: it stays valid only while the caller's own acquire has not been
// released.
COpcHdaHistorian* OpcHdaGetHistorian() {
  Singleton& s = TheSingleton();
  std::lock_guard lock(s.mutex);
  return s.historian.get();
}

Switch ParseSwitch(std::string_view commandLine) {
  const size_t at = commandLine.find_first_of("-/");
  if (at == std::string_view::npos) return Switch::Run;
  size_t end = at + 1;
  while (end < commandLine.size() && std::isalnum(static_cast<unsigned char>(commandLine[end]))) ++end;
  // The word ends at the first character that is not a letter or digit, so "/RegServer:x" gives
  // "regserver".
  const std::string word = AsciiLower(commandLine.substr(at + 1, end - at - 1));
  if (word == "regserver") return Switch::RegServer;
  if (word == "unregserver") return Switch::UnregServer;
  if (word == "service") return Switch::Service;
  if (word == "embedding" || word == "automation") return Switch::Embedding;
  return Switch::Run;
}

// Both root flags are read before the block is looked at, so they reach the caller even when no
// identity does. Only the word "true" in any case turns one on; "1" or "yes" leaves it off.
SelfRegResult ReadSelfRegInfo(const std::filesystem::path& configFile) {
  SelfRegResult out;
  pt::ptree doc;
  pt::ptree* root = LoadXmlRoot(configFile, doc);
  if (!root) return out;
  out.wrapper = AsciiLower(root->get<std::string>("<xmlattr>.ServerWrapper", "")) == "true";
  // Everyone is let in only when the file says so in as many words.
  out.allowEveryone = AsciiLower(root->get<std::string>("<xmlattr>.AllowEveryoneAccess", "")) == "true";

  auto block = root->get_child_optional("SelfRegInfo");
  if (!block) {
    const ServerIdentity builtIn;
    pt::ptree b;
    b.put("<xmlattr>.xmlns", "urn:orvanta:histavon:config");
    b.add("VendorName", builtIn.vendorName);
    b.add("ApplicationName", builtIn.applicationName);
    b.add("ApplicationDescription", builtIn.applicationDescription);
    b.add("AppID", builtIn.appId);
    b.add("ClassName", builtIn.className);
    b.add("ClassDescription", builtIn.classDescription);
    b.add("ClassVersion", builtIn.classVersion);
    b.add("CLSID", builtIn.clsid);
    // `root` points into `doc`, so adding the block here changes the document that is written out
    // below. The block holds the built-in values, so the next start reads back the same identity.
    root->push_back({"SelfRegInfo", b});
    std::ostringstream text;
    pt::write_xml(text, doc, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    out.blockAdded = !platform::WriteFileAtomically(configFile, text.str());
    return out;
  }
  ServerIdentity id;
  id.vendorName = block->get<std::string>("VendorName", "");
  id.applicationName = block->get<std::string>("ApplicationName", "");
  id.applicationDescription = block->get<std::string>("ApplicationDescription", "");
  id.appId = block->get<std::string>("AppID", "");
  id.className = block->get<std::string>("ClassName", "");
  id.classDescription = block->get<std::string>("ClassDescription", "");
  id.classVersion = block->get<std::string>("ClassVersion", "");
  id.clsid = block->get<std::string>("CLSID", "");
  // One bad required field rejects the whole block, so a configured name is never combined with a
  // built-in GUID. Vendor and class name are required because both ProgIDs are built from them.
  if (id.vendorName.empty() || id.className.empty() || IsNullGuid(id.appId) || IsNullGuid(id.clsid)) return out;
  if (id.applicationName.empty()) id.applicationName = id.className;
  if (id.applicationDescription.empty()) id.applicationDescription = id.classDescription;
  id.wrapper = out.wrapper;
  id.allowEveryone = out.allowEveryone;
  out.identity = id;
  return out;
}

// A rejected or absent block loses only the names and GUIDs; the two flags from the file still
// apply.
ServerIdentity ModuleIdentity(const std::filesystem::path& configFile) {
  SelfRegResult r = ReadSelfRegInfo(configFile);
  if (r.identity) return *r.identity;
  ServerIdentity builtIn;
  builtIn.wrapper = r.wrapper;
  builtIn.allowEveryone = r.allowEveryone;
  return builtIn;
}

// For "C:\srv\hda.exe" the file is "hda.exe" and the class key gets LocalServer32; any extension
// other than ".exe" gets InprocServer32. A path without a separator is taken whole, since npos + 1
// wraps to 0.
std::vector<RegistryValue> RegistrationEntries(const ServerIdentity& id, const std::string& modulePath,
                                               bool service) {
  std::vector<RegistryValue> v;
  // A Windows path, also when the table is built on another host.
  const std::string file = modulePath.substr(modulePath.find_last_of("\\/") + 1);
  const size_t dot = file.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : AsciiLower(file.substr(dot));
  const std::string serverKey = ext == ".exe" ? "LocalServer32" : "InprocServer32";
  const bool hasAppId = !IsNullGuid(id.appId);
  if (hasAppId) {
    v.push_back({"AppID\\" + file, "AppID", id.appId});
    v.push_back({"AppID\\" + id.appId, "",
                 id.applicationDescription.empty() ? id.applicationName : id.applicationDescription});
    if (service) {
      v.push_back({"AppID\\" + id.appId, "LocalService", id.applicationName});
      // ParseSwitch has to recognise this text, as it is what the service is started with.
      v.push_back({"AppID\\" + id.appId, "ServiceParameters", "-Service"});
    }
  }
  const std::string progId = id.ProgId(), viProgId = id.VersionIndependentProgId();
  const std::string description = id.classDescription.empty() ? progId : id.classDescription;
  const std::string clsidKey = "CLSID\\" + id.clsid;
  v.push_back({clsidKey, "", description});
  if (hasAppId) v.push_back({clsidKey, "AppID", id.appId});
  v.push_back({clsidKey + "\\ProgID", "", progId});
  v.push_back({clsidKey + "\\VersionIndependentProgID", "", viProgId});
  v.push_back({clsidKey + "\\" + serverKey, "", modulePath});
  v.push_back({clsidKey + "\\" + serverKey, "ThreadingModel", "Free"});
  v.push_back({progId, "", description});
  v.push_back({progId + "\\CLSID", "", id.clsid});
  v.push_back({viProgId, "", description});
  v.push_back({viProgId + "\\CLSID", "", id.clsid});
  v.push_back({viProgId + "\\CurVer", "", progId});
  return v;
}

// Must cover each key RegistrationEntries writes, so a new top-level key there needs a tree here.
// `moduleBaseName` has to be the same file name, extension included, or the AppID key of the
// module stays behind.
std::vector<std::string> RegistrationTrees(const ServerIdentity& id, const std::string& moduleBaseName) {
  std::vector<std::string> trees = {"CLSID\\" + id.clsid, id.VersionIndependentProgId(), id.ProgId()};
  if (!IsNullGuid(id.appId)) {
    trees.push_back("AppID\\" + moduleBaseName);
    trees.push_back("AppID\\" + id.appId);
  }
  return trees;
}

std::vector<std::string> WrappedClasses(ClassRegistry& registry, const std::string& ownClsid) {
  std::vector<std::string> out;
  const std::string own = AsciiLower(ownClsid);
  for (const std::string& found : registry.ClassesImplementing(kWrappedCategoryId)) {
    // Registry key names keep whatever case the installer wrote.
    const std::string clsid = AsciiLower(found);
    if (IsNullGuid(clsid) || clsid == own || std::find(out.begin(), out.end(), clsid) != out.end()) continue;
    // The lookup uses the registry's own spelling; only the result and the comparisons are
    // lower-cased.
    if (registry.HasProgIdKey(found)) out.push_back(clsid);
  }
  return out;
}

}  // namespace orv::hda

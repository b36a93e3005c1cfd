/*
 * Writes and removes what COM and Windows need to find and start the server: registry values, the
 * component category and an optional service. RegisterServer writes the registry values first and
 * calls UnregisterServer if one fails, so a half-written registration is taken back. The service
 * and the category come last, and their failures are not reported. The category calls need COM
 * initialized on the calling thread. The remaining functions read the registry and the category
 * manager to answer what is registered.
 */
#include "opc_hda/histavon/registration.h"

#include <comcat.h>
#include <sddl.h>

#include <filesystem>

#include "platform/com/strings.h"

namespace orv::hda {

namespace {

// Creates the key with any missing parents and writes one text value. An empty name writes the
// key's default value.
bool SetValue(const std::wstring& key, const std::wstring& name, const std::wstring& data) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  // The size is in bytes and includes the final null: "AB" takes (2 + 1) * 2 = 6.
  const LSTATUS s = RegSetValueExW(k, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(data.c_str()),
                                   static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  return s == ERROR_SUCCESS;
}

// Launch and access for Everyone, written as the AppID's permissions.
bool GrantEveryone(const std::wstring& appIdKey) {
  struct Permission {
    const wchar_t* value;
    const wchar_t* sddl;
  };
  // Owner and group are the Administrators; WD is Everyone. 0x1F sets the five launch and
  // activation bits (1, 2, 4, 8, 16), 0x7 the three access bits (1, 2, 4).
  const Permission permissions[] = {{L"LaunchPermission", L"O:BAG:BAD:(A;;0x1F;;;WD)"},
                                    {L"AccessPermission", L"O:BAG:BAD:(A;;0x7;;;WD)"}};
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, appIdKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = true;
  for (const auto& p : permissions) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(p.sddl, SDDL_REVISION_1, &sd, &size)) {
      ok = false;
      continue;
    }
    // The write stands before "&& ok" so that it still happens when the other permission has
    // failed.
    ok = RegSetValueExW(k, p.value, 0, REG_BINARY, static_cast<const BYTE*>(sd), size) == ERROR_SUCCESS && ok;
    LocalFree(sd);
  }
  RegCloseKey(k);
  return ok;
}

// Adding registers the category as well as the class's membership. Removing takes back the
// membership alone, because other servers may use the category.
void Categories(const ServerIdentity& id, bool add) {
  CLSID clsid, catid;
  if (FAILED(CLSIDFromString(Wide(id.clsid).c_str(), &clsid)) || FAILED(CLSIDFromString(Wide(kHdaCategoryId).c_str(), &catid)))
    return;
  ICatRegister* reg = nullptr;
  if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                              reinterpret_cast<void**>(&reg))))
    return;
  if (add) {
    CATEGORYINFO info{};
    info.catid = catid;
    info.lcid = 0x400;
    // The count includes the final null, so up to 126 characters are copied.
    lstrcpynW(info.szDescription, Wide(kHdaCategoryDescription).c_str(), 127);
    reg->RegisterCategories(1, &info);
    reg->RegisterClassImplCategories(clsid, 1, &catid);
  } else {
    reg->UnRegisterClassImplCategories(clsid, 1, &catid);
  }
  reg->Release();
}

void CreateService(const ServerIdentity& id, const std::wstring& modulePath) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT);
  if (!scm) return;
  const std::wstring name = Wide(id.applicationName);
  SC_HANDLE existing = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS);
  // A service that already exists under this name is left as it is, with its old path and
  // settings.
  if (existing) {
    CloseServiceHandle(existing);
  } else {
    // Quoted, since the path may hold spaces.
    const std::wstring binary = L"\"" + modulePath + L"\"";
    // Started on demand and after RPCSS. The dependency list must end with two nulls: one is
    // written in the text, the other ends the literal.
    SC_HANDLE s = CreateServiceW(scm, name.c_str(), Wide(id.applicationDescription).c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 binary.c_str(), nullptr, nullptr, L"RPCSS\0", nullptr, nullptr);
    if (s) CloseServiceHandle(s);
  }
  CloseServiceHandle(scm);
}

void DeleteServiceNamed(const std::string& name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return;
  SC_HANDLE s = OpenServiceW(scm, Wide(name).c_str(), DELETE);
  if (s) {
    // Windows marks the service for deletion; it disappears once it has stopped and its open
    // handles are closed.
    DeleteService(s);
    CloseServiceHandle(s);
  }
  CloseServiceHandle(scm);
}

}  // namespace

std::wstring Wide(const std::string& utf8) {
  const com::ComString s = com::FromUtf8(utf8);
  return std::wstring(s.begin(), s.end());
}

HRESULT RegisterServer(const ServerIdentity& id, const std::wstring& modulePath, bool service) {
  if (modulePath.empty()) return SELFREG_E_CLASS;
  const std::string path = com::ToUtf8(reinterpret_cast<const OLECHAR*>(modulePath.c_str()));
  for (const RegistryValue& v : RegistrationEntries(id, path, service)) {
    if (!SetValue(Wide(v.key), Wide(v.name), Wide(v.data))) {
      UnregisterServer(id, modulePath);
      return SELFREG_E_CLASS;
    }
  }
  if (id.allowEveryone && !GrantEveryone(L"AppID\\" + Wide(id.appId))) {
    UnregisterServer(id, modulePath);
    return SELFREG_E_CLASS;
  }
  if (service) CreateService(id, modulePath);
  Categories(id, true);  // a category that cannot be registered is no failure
  return S_OK;
}

// Parts that are not there are passed over and the result is S_OK, which lets RegisterServer call
// this after writing only some of the values.
HRESULT UnregisterServer(const ServerIdentity& id, const std::wstring& modulePath) {
  Categories(id, false);
  // The registry trees to delete depend on the module's file name as well as on the identity.
  const std::string base = std::filesystem::path(modulePath).filename().string();
  for (const std::string& tree : RegistrationTrees(id, base)) RegDeleteTreeW(HKEY_CLASSES_ROOT, Wide(tree).c_str());
  DeleteServiceNamed(id.applicationName);
  return S_OK;
}

bool RegisteredAsService(const ServerIdentity& id) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (L"AppID\\" + Wide(id.appId)).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return false;
  // Asks whether the value exists; its content is not read.
  const bool found = RegQueryValueExW(k, L"LocalService", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(k);
  return found;
}

// Returns class IDs as text in braces. An unreadable category ID or a failing category manager
// gives an empty list.
std::vector<std::string> SystemClassRegistry::ClassesImplementing(const std::string& categoryId) {
  std::vector<std::string> out;
  CATID catid;
  if (FAILED(CLSIDFromString(Wide(categoryId).c_str(), &catid))) return out;
  ICatInformation* info = nullptr;
  if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatInformation,
                              reinterpret_cast<void**>(&info))))
    return out;
  IEnumGUID* classes = nullptr;
  // Required categories do not matter here: (ULONG)-1 leaves them out of the choice.
  if (SUCCEEDED(info->EnumClassesOfCategories(1, &catid, static_cast<ULONG>(-1), nullptr, &classes)) && classes) {
    CLSID clsid;
    ULONG got = 0;
    while (classes->Next(1, &clsid, &got) == S_OK && got == 1) {
      // A GUID in braces takes 38 characters and a null, 39 in all.
      wchar_t text[40];
      if (StringFromGUID2(clsid, text, 40) > 0) out.push_back(com::ToUtf8(reinterpret_cast<const OLECHAR*>(text)));
    }
    classes->Release();
  }
  info->Release();
  return out;
}

// The key's existence is enough; its text is not looked at.
bool SystemClassRegistry::HasProgIdKey(const std::string& clsid) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (L"CLSID\\" + Wide(clsid) + L"\\ProgID").c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

}  // namespace orv::hda

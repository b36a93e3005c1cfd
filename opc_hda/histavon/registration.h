#pragma once
// Writes and removes the server's registry entries, component category and NT service.
#include <string>

#include <windows.h>

#include "opc_hda/server/module.h"

namespace orv::hda {

std::wstring Wide(const std::string& utf8);
// 0 or SELFREG_E_CLASS (everything written is undone then).
HRESULT RegisterServer(const ServerIdentity& id, const std::wstring& modulePath, bool service);
HRESULT UnregisterServer(const ServerIdentity& id, const std::wstring& modulePath);
// True when AppID\{AppID} names a service to run as.
bool RegisteredAsService(const ServerIdentity& id);

// The classes of a category as the system's component categories manager lists them, and
// their keys under HKEY_CLASSES_ROOT\CLSID.
class SystemClassRegistry final : public ClassRegistry {
 public:
  std::vector<std::string> ClassesImplementing(const std::string& categoryId) override;
  bool HasProgIdKey(const std::string& clsid) override;
};

}  // namespace orv::hda

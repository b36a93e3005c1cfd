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

}  // namespace orv::hda

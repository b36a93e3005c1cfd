#pragma once
// OPC Common interfaces (shared by the data-access and history servers), declared from the
// published OPC Common standard. The same declarations compile against our Linux COM layer and
// the Windows headers; opc_da/idl/orv_opc.idl declares the same interfaces for the proxy/stub.
#include "platform/com/com.h"

inline constexpr IID IID_IOPCShutdown = {0xF31DFDE1, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr IID IID_IOPCCommon = {0xF31DFDE2, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

struct IOPCShutdown : public IUnknown {
  STDMETHOD(ShutdownRequest)(LPCWSTR szReason) = 0;
};

struct IOPCCommon : public IUnknown {
  STDMETHOD(SetLocaleID)(LCID dwLcid) = 0;
  STDMETHOD(GetLocaleID)(LCID* pdwLcid) = 0;
  STDMETHOD(QueryAvailableLocaleIDs)(DWORD* pdwCount, LCID** pdwLcid) = 0;
  STDMETHOD(GetErrorString)(HRESULT dwError, LPWSTR* ppString) = 0;
  STDMETHOD(SetClientName)(LPCWSTR szName) = 0;
};

ORV_COM_INTERFACE_ID(IOPCShutdown, IID_IOPCShutdown);
ORV_COM_INTERFACE_ID(IOPCCommon, IID_IOPCCommon);

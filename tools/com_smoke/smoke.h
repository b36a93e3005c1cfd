#pragma once
// What the smoke server and its client agree on: the class, and the values of the callbacks.
#include "opc_da/opc/opc_da.h"

// Class of the smoke server (a local server of its own, never installed).
inline constexpr CLSID CLSID_OrvComSmoke = {0xC6B43EBB, 0x8EFD, 0x44C4, {0x96, 0xB0, 0xDE, 0x79, 0x1F, 0x26, 0x40, 0x26}};

namespace smoke {
inline constexpr DWORD kTransaction = 7;
inline constexpr OPCHANDLE kGroup = 3;
inline constexpr OPCHANDLE kItems[2] = {11, 12};
inline constexpr double kNumber = 230.5;
inline constexpr const char* kText = "Счётчик №1";
inline constexpr WORD kQualities[2] = {OPC_QUALITY_GOOD, OPC_QUALITY_BAD};
inline constexpr HRESULT kErrors[2] = {S_OK, OPC_E_BADRIGHTS};
inline constexpr const char* kShutdownReason = "Terminated by User.";
inline constexpr DWORD kPropertyIds[2] = {1, 5000};
inline constexpr const char* kPropertyNames[2] = {"Item Canonical DataType", "Показание"};
inline constexpr VARTYPE kPropertyTypes[2] = {VT_I2, VT_R8};
}  // namespace smoke

#pragma once
// The library's C interface: 13 entry points, bound by name at run time.
//
// Calling order: create_din_arrays, add_new_group for every folder, Add_new_perem for every
// variable, optionally set_security_options, then UA_ServerNetworkLayerTCP_dll on a thread of its own, which serves until
// setrunning_bool(0). Set_new_val_to_perem and Set_new_quality_to_perem may be called from any
// thread while it serves. Names are byte strings, one byte per character (Latin-1).
// Type codes: 0 Boolean, 5 Int32, 10 Double, 12 DateTime (its value is passed as the double:
// days since 1899-12-30 00:00 UTC). Qualities: 0 good, 0x80000000 bad. Times: 100-ns intervals
// since 1601-01-01 UTC. Functions that return int32_t return 0 on success.
// UA_ServerNetworkLayerTCP_dll returns -4 at once when it cannot listen on the port (another
// program holds it): the address space stays, and the call may be made again.
#include <stdint.h>

#if defined(_WIN32)
#define OPCUA3_API __declspec(dllexport)
#else
#define OPCUA3_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Called on the server's thread after a client wrote the value of the variable with this tag.
typedef int32_t (*opcua3_write_callback)(int32_t tag);

OPCUA3_API int32_t DLL_add(int32_t a, int32_t b);
OPCUA3_API int32_t create_din_arrays(int32_t variableCapacity, int32_t groupCapacity);
OPCUA3_API int32_t add_new_group(int32_t nameLength, int32_t groupId, const char* nameBytes, int32_t bufferSize);
OPCUA3_API int32_t Add_new_perem(int32_t nameLength, int32_t tag, int32_t typeCode, int32_t groupId,
                                 int32_t namespaceIndex, int32_t writable, const char* nameBytes, int32_t bufferSize);
OPCUA3_API int32_t Add_All_perem_to_serv(void);
OPCUA3_API int32_t UA_ServerNetworkLayerTCP_dll(int32_t port, int32_t passwordAccess, int32_t userLength,
                                                int32_t passwordLength, opcua3_write_callback writeCallback,
                                                const char* credentials, int32_t bufferSize);
OPCUA3_API void setrunning_bool(int32_t running);
// Optional, before UA_ServerNetworkLayerTCP_dll: the folder (UTF-8 bytes) that keeps the
// server's certificate and private key, created there at the first start (the library's own
// folder when this is never called), and whether a client may send its password unencrypted.
OPCUA3_API int32_t set_security_options(const char* folderBytes, int32_t folderLength, int32_t allowPlainPassword);
OPCUA3_API int32_t getrunning_bool(void);
OPCUA3_API int32_t get_int32_valwrite_by_index(int32_t tag);
OPCUA3_API double get_double_valwrite_by_index(int32_t tag);
OPCUA3_API bool get_bool_valwrite_by_index(int32_t tag);
OPCUA3_API int32_t Set_new_val_to_perem(int32_t typeCode, int32_t tag, int32_t intValue, double doubleValue,
                                        uint32_t quality, int64_t sourceTime, int64_t serverTime);
OPCUA3_API int32_t Set_new_quality_to_perem(int32_t tag, uint32_t quality, int64_t sourceTime, int64_t serverTime);

#ifdef __cplusplus
}
#endif

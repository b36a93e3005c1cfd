/* What the widl declarations say, collected in C (idl_side.c) for the C++ comparison. */
#pragma once
#include <stddef.h>
#include <guiddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct IdlMethod { const char* iface; const char* method; size_t slot; };
struct IdlInterface { const char* iface; const GUID* iid; size_t slots; };
struct IdlStruct { const char* name; size_t size; };

extern const struct IdlMethod idl_methods[];       /* ended by a null iface */
extern const struct IdlInterface idl_interfaces[];
extern const struct IdlStruct idl_structs[];

#ifdef __cplusplus
}
#endif

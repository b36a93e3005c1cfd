/* The widl declarations of the OPC interfaces, seen from C: vtable slots, IIDs and sizes. */
#include <initguid.h>

/* The generated IIDs would clash with the C++ ones in the same program: rename them. */
#define IID_IOPCShutdown idl_IID_IOPCShutdown
/* The renames must stand ahead of orv_opc.h, so that the IIDs it brings in already get the new
   names. */
#define IID_IOPCCommon idl_IID_IOPCCommon
#define IID_IOPCServer idl_IID_IOPCServer
#define IID_IOPCServerPublicGroups idl_IID_IOPCServerPublicGroups
#define IID_IOPCBrowseServerAddressSpace idl_IID_IOPCBrowseServerAddressSpace
#define IID_IOPCGroupStateMgt idl_IID_IOPCGroupStateMgt
#define IID_IOPCPublicGroupStateMgt idl_IID_IOPCPublicGroupStateMgt
#define IID_IOPCSyncIO idl_IID_IOPCSyncIO
#define IID_IOPCAsyncIO idl_IID_IOPCAsyncIO
#define IID_IOPCItemMgt idl_IID_IOPCItemMgt
#define IID_IEnumOPCItemAttributes idl_IID_IEnumOPCItemAttributes
#define IID_IOPCDataCallback idl_IID_IOPCDataCallback
#define IID_IOPCAsyncIO2 idl_IID_IOPCAsyncIO2
#define IID_IOPCItemProperties idl_IID_IOPCItemProperties
#define IID_IOPCHDA_Browser idl_IID_IOPCHDA_Browser
#define IID_IOPCHDA_Server idl_IID_IOPCHDA_Server
#define IID_IOPCHDA_SyncRead idl_IID_IOPCHDA_SyncRead
#define IID_IOPCHDA_SyncUpdate idl_IID_IOPCHDA_SyncUpdate
#define IID_IOPCHDA_SyncAnnotations idl_IID_IOPCHDA_SyncAnnotations
#define IID_IOPCHDA_AsyncRead idl_IID_IOPCHDA_AsyncRead
#define IID_IOPCHDA_AsyncUpdate idl_IID_IOPCHDA_AsyncUpdate
#define IID_IOPCHDA_AsyncAnnotations idl_IID_IOPCHDA_AsyncAnnotations
#define IID_IOPCHDA_Playback idl_IID_IOPCHDA_Playback
#define IID_IOPCHDA_DataCallback idl_IID_IOPCHDA_DataCallback
#include "orv_opc.h"
#include "idl_side.h"

/* The C form of an interface is a struct of function pointers, so an offset divided by the pointer
   size is the slot: byte 24 on a 64-bit host is slot 3, the first after IUnknown's three. */
const struct IdlMethod idl_methods[] = {
#define ORV_OPC_METHOD(i, m) {#i, #m, offsetof(i##Vtbl, m) / sizeof(void*)},
#include "opc_methods.inc"
#undef ORV_OPC_METHOD
    {0, 0, 0}};

#define ORV_OPC_STRUCT(s)
/* Pasting builds IID_ plus the name, and the preprocessor then applies the renames above to the
   result. #i is not touched by them, so the names match the C++ side. */
#define ORV_OPC_INTERFACE(i) {#i, &IID_##i, sizeof(i##Vtbl) / sizeof(void*)},
const struct IdlInterface idl_interfaces[] = {
#include "opc_types.inc"
    {0, 0, 0}};
#undef ORV_OPC_INTERFACE
#undef ORV_OPC_STRUCT

/* The same list is read a second time with the roles swapped: interface lines expand to nothing
   and structure lines make rows. */
#define ORV_OPC_INTERFACE(i)
#define ORV_OPC_STRUCT(s) {#s, sizeof(s)},
const struct IdlStruct idl_structs[] = {
#include "opc_types.inc"
    {0, 0}};

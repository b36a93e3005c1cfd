/*
 * Sets out the binary contract between data-access clients and servers: the interfaces, the
 * structs and enumerations they exchange, and the IDs that QueryInterface takes. A client gets a
 * group from IOPCServer::AddGroup, adds items with IOPCItemMgt::AddItems, then uses the returned
 * server handles to read and write, either directly through IOPCSyncIO or through IOPCAsyncIO2
 * with answers arriving at its own IOPCDataCallback. Calls on several items use parallel arrays
 * and report one HRESULT per item. Method order, parameter types and struct layouts must stay as
 * they are, because separately built programs rely on them.
 */
#pragma once
// OPC Data Access 2.0 interfaces, declared from the published standard.
#include "opc_da/opc/opc_common.h"
#include "opc_da/opc/opc_errors.h"

using OPCHANDLE = DWORD;

// Enumerations that clients send have a fixed underlying type: a number outside the list is a
// value the methods answer as they say, never undefined behaviour.
enum OPCDATASOURCE : int { OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2 };
enum OPCBROWSETYPE : int { OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3 };
// Flat is 2 here but 3 in OPCBROWSETYPE, so a value of one enumeration can't be passed on as the
// other.
enum OPCNAMESPACETYPE : int { OPC_NS_HIERARCHIAL = 1, OPC_NS_FLAT = 2 };
enum OPCBROWSEDIRECTION : int { OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2, OPC_BROWSE_TO = 3 };
// Tells the reader of OPCITEMATTRIBUTES how to interpret vEUInfo, so the two fields must be set
// together.
enum OPCEUTYPE { OPC_NOENUM = 0, OPC_ANALOG = 1, OPC_ENUMERATED = 2 };
// Travels from server to client only, inside OPCSERVERSTATUS. With no fixed underlying type and a
// largest value of 5, only 0 to 7 can be converted to it with a defined result.
enum OPCSERVERSTATE {
  OPC_STATUS_RUNNING = 1,
  OPC_STATUS_FAILED = 2,
  OPC_STATUS_NOCONFIG = 3,
  OPC_STATUS_SUSPENDED = 4,
  OPC_STATUS_TEST = 5
};
enum OPCENUMSCOPE : int {
  OPC_ENUM_PRIVATE_CONNECTIONS = 1,
  OPC_ENUM_PUBLIC_CONNECTIONS = 2,
  OPC_ENUM_ALL_CONNECTIONS = 3,
  OPC_ENUM_PRIVATE = 4,
  OPC_ENUM_PUBLIC = 5,
  OPC_ENUM_ALL = 6
};

// Access rights of an item.
inline constexpr DWORD OPC_READABLE = 1;
// The rights are bits, so an item that can be both read and written carries 1 | 2 = 3. Test them
// with a mask rather than by equality.
inline constexpr DWORD OPC_WRITEABLE = 2;

// Qualities (low byte of the 16-bit quality word).
inline constexpr WORD OPC_QUALITY_MASK = 0xC0;
// Bad is zero, so it can't be tested as a bit: mask first, then compare. For example 0x18 & 0xC0 =
// 0x00 is bad, while 0xD8 & 0xC0 = 0xC0 is good.
inline constexpr WORD OPC_QUALITY_BAD = 0x00;
inline constexpr WORD OPC_QUALITY_UNCERTAIN = 0x40;
inline constexpr WORD OPC_QUALITY_GOOD = 0xC0;
// From here to OPC_QUALITY_OUT_OF_SERVICE the top two bits are 00, so these are all reasons for a
// bad quality. They step by 4, which leaves the lowest two bits free for the limit status.
inline constexpr WORD OPC_QUALITY_CONFIG_ERROR = 0x04;
inline constexpr WORD OPC_QUALITY_NOT_CONNECTED = 0x08;
inline constexpr WORD OPC_QUALITY_DEVICE_FAILURE = 0x0C;
inline constexpr WORD OPC_QUALITY_SENSOR_FAILURE = 0x10;
inline constexpr WORD OPC_QUALITY_LAST_KNOWN = 0x14;
inline constexpr WORD OPC_QUALITY_COMM_FAILURE = 0x18;
inline constexpr WORD OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
// This is good (0xC0) plus 0x18, the same lower bits as OPC_QUALITY_COMM_FAILURE. The lower bits
// therefore mean something only together with the top two.
inline constexpr WORD OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;

// One item's result from IOPCSyncIO::Read. The two WORDs fill bytes 12 to 15, so the VARIANT
// starts at offset 16, on its 8-byte boundary, without hidden padding. The VARIANT can own a
// string or array, so the receiver clears it before freeing the array of states.
struct OPCITEMSTATE {
  OPCHANDLE hClient;
  FILETIME ftTimeStamp;
  WORD wQuality;
  WORD wReserved;
  VARIANT vDataValue;
};

// GetStatus returns this as one block with szVendorInfo as a second one. The caller frees the
// string first and then the struct, since the struct holds the only pointer to it.
struct OPCSERVERSTATUS {
  FILETIME ftStartTime;
  FILETIME ftCurrentTime;
  FILETIME ftLastUpdateTime;
  OPCSERVERSTATE dwServerState;
  DWORD dwGroupCount;
  DWORD dwBandWidth;
  WORD wMajorVersion;
  WORD wMinorVersion;
  WORD wBuildNumber;
  WORD wReserved;
  LPWSTR szVendorInfo;
};

// Describes one item that the client wants to add or validate. The strings and the blob are input
// and remain the client's; dwBlobSize gives the length of pBlob in bytes.
struct OPCITEMDEF {
  LPWSTR szAccessPath;
  LPWSTR szItemID;
  BOOL bActive;
  OPCHANDLE hClient;
  DWORD dwBlobSize;
  BYTE* pBlob;
  VARTYPE vtRequestedDataType;
  WORD wReserved;
};

// Answers the OPCITEMDEF at the same index. hServer is what later calls take in phServer, while
// the client's own hClient comes back with the data. Use an entry only if its HRESULT in ppErrors
// succeeded; its pBlob is a separate allocation that the caller frees.
struct OPCITEMRESULT {
  OPCHANDLE hServer;
  VARTYPE vtCanonicalDataType;
  WORD wReserved;
  DWORD dwAccessRights;
  DWORD dwBlobSize;
  BYTE* pBlob;
};

struct OPCITEMATTRIBUTES {
  LPWSTR szAccessPath;
  LPWSTR szItemID;
  BOOL bActive;
  OPCHANDLE hClient;
  OPCHANDLE hServer;
  DWORD dwAccessRights;
  DWORD dwBlobSize;
  BYTE* pBlob;
  VARTYPE vtRequestedDataType;
  VARTYPE vtCanonicalDataType;
  OPCEUTYPE dwEUType;
  VARIANT vEUInfo;
};

// The interface IDs of this standard differ only in their first 32 bits, so the macro takes just
// those. It is undefined after the list to keep it out of including files.
#define ORV_OPC_DA_IID(d1) {d1, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}}
inline constexpr IID IID_IOPCServer = ORV_OPC_DA_IID(0x39C13A4D);
inline constexpr IID IID_IOPCServerPublicGroups = ORV_OPC_DA_IID(0x39C13A4E);
inline constexpr IID IID_IOPCBrowseServerAddressSpace = ORV_OPC_DA_IID(0x39C13A4F);
inline constexpr IID IID_IOPCGroupStateMgt = ORV_OPC_DA_IID(0x39C13A50);
inline constexpr IID IID_IOPCPublicGroupStateMgt = ORV_OPC_DA_IID(0x39C13A51);
inline constexpr IID IID_IOPCSyncIO = ORV_OPC_DA_IID(0x39C13A52);
inline constexpr IID IID_IOPCAsyncIO = ORV_OPC_DA_IID(0x39C13A53);
inline constexpr IID IID_IOPCItemMgt = ORV_OPC_DA_IID(0x39C13A54);
inline constexpr IID IID_IEnumOPCItemAttributes = ORV_OPC_DA_IID(0x39C13A55);
inline constexpr IID IID_IOPCDataCallback = ORV_OPC_DA_IID(0x39C13A70);
inline constexpr IID IID_IOPCAsyncIO2 = ORV_OPC_DA_IID(0x39C13A71);
inline constexpr IID IID_IOPCItemProperties = ORV_OPC_DA_IID(0x39C13A72);
#undef ORV_OPC_DA_IID

// Component categories of data-access servers.
inline constexpr CATID CATID_OPCDAServer10 = {0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
// Differs from the 1.0 category only in the first field. A server that supports both versions
// registers under both.
inline constexpr CATID CATID_OPCDAServer20 = {0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

// The methods follow the three of IUnknown in the vtable, so AddGroup is slot 3 and
// CreateGroupEnumerator slot 8, counting from 0. Where a method takes riid, the pointer stored in
// ppUnk is of that interface type despite its LPUNKNOWN declaration, and the caller must release
// it.
struct IOPCServer : public IUnknown {
  STDMETHOD(AddGroup)(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                      LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                      DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) = 0;
  // Takes a locale for each call, whereas IOPCCommon::GetErrorString has no such parameter. A
  // class that implements both interfaces has to override both overloads.
  STDMETHOD(GetErrorString)(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) = 0;
  STDMETHOD(GetGroupByName)(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
  STDMETHOD(GetStatus)(OPCSERVERSTATUS** ppServerStatus) = 0;
  STDMETHOD(RemoveGroup)(OPCHANDLE hServerGroup, BOOL bForce) = 0;
  STDMETHOD(CreateGroupEnumerator)(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) = 0;
};

struct IOPCServerPublicGroups : public IUnknown {
  STDMETHOD(GetPublicGroupByName)(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
  STDMETHOD(RemovePublicGroup)(OPCHANDLE hServerGroup, BOOL bForce) = 0;
};

// The browse position is state kept in the server object between calls: ChangeBrowsePosition moves
// it, and BrowseOPCItemIDs and GetItemID work relative to it.
struct IOPCBrowseServerAddressSpace : public IUnknown {
  STDMETHOD(QueryOrganization)(OPCNAMESPACETYPE* pNameSpaceType) = 0;
  STDMETHOD(ChangeBrowsePosition)(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) = 0;
  STDMETHOD(BrowseOPCItemIDs)(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria, VARTYPE vtDataTypeFilter,
                              DWORD dwAccessRightsFilter, LPENUMSTRING* ppIEnumString) = 0;
  STDMETHOD(GetItemID)(LPWSTR szItemDataID, LPWSTR* szItemID) = 0;
  STDMETHOD(BrowseAccessPaths)(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) = 0;
};

struct IOPCGroupStateMgt : public IUnknown {
  STDMETHOD(GetState)(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias, FLOAT* pPercentDeadband,
                      DWORD* pLCID, OPCHANDLE* phClientGroup, OPCHANDLE* phServerGroup) = 0;
  // The inputs are pointers so that null can mean "leave this setting alone". The server may grant
  // another rate than requested, so the client must go by pRevisedUpdateRate.
  STDMETHOD(SetState)(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                      FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) = 0;
  STDMETHOD(SetName)(LPCWSTR szName) = 0;
  STDMETHOD(CloneGroup)(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
};

struct IOPCPublicGroupStateMgt : public IUnknown {
  STDMETHOD(GetState)(BOOL* pPublic) = 0;
  STDMETHOD(MoveToPublic)() = 0;
};

struct IOPCSyncIO : public IUnknown {
  STDMETHOD(Read)(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                  HRESULT** ppErrors) = 0;
  STDMETHOD(Write)(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) = 0;
};

// The older asynchronous interface: dwConnection names a data connection made beforehand, and the
// server chooses the transaction ID. IOPCAsyncIO2 turns this round, taking the transaction ID from
// the client.
struct IOPCAsyncIO : public IUnknown {
  STDMETHOD(Read)(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                  DWORD* pTransactionID, HRESULT** ppErrors) = 0;
  STDMETHOD(Write)(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                   DWORD* pTransactionID, HRESULT** ppErrors) = 0;
  STDMETHOD(Refresh)(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) = 0;
  STDMETHOD(Cancel)(DWORD dwTransactionID) = 0;
};

struct IOPCItemMgt : public IUnknown {
  STDMETHOD(AddItems)(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults, HRESULT** ppErrors) = 0;
  STDMETHOD(ValidateItems)(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                           OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) = 0;
  STDMETHOD(RemoveItems)(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;
  STDMETHOD(SetActiveState)(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) = 0;
  STDMETHOD(SetClientHandles)(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient, HRESULT** ppErrors) = 0;
  STDMETHOD(SetDatatypes)(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes, HRESULT** ppErrors) = 0;
  STDMETHOD(CreateEnumerator)(REFIID riid, LPUNKNOWN* ppUnk) = 0;
};

struct IEnumOPCItemAttributes : public IUnknown {
  // The server allocates the array here, unlike the usual COM enumerators, which fill one supplied
  // by the caller. The caller frees the strings, blob and VARIANT of each fetched element, then
  // the array.
  STDMETHOD(Next)(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) = 0;
  STDMETHOD(Skip)(ULONG celt) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumOPCItemAttributes** ppEnumItemAttributes) = 0;
};

// Implemented by the client and called by the server. The arrays are input parameters that belong
// to the server, so whatever is needed after the method returns must be copied.
struct IOPCDataCallback : public IUnknown {
  STDMETHOD(OnDataChange)(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality, HRESULT hrMastererror,
                          DWORD dwCount, OPCHANDLE* phClientItems, VARIANT* pvValues, WORD* pwQualities,
                          FILETIME* pftTimeStamps, HRESULT* pErrors) = 0;
  STDMETHOD(OnReadComplete)(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality, HRESULT hrMastererror,
                            DWORD dwCount, OPCHANDLE* phClientItems, VARIANT* pvValues, WORD* pwQualities,
                            FILETIME* pftTimeStamps, HRESULT* pErrors) = 0;
  STDMETHOD(OnWriteComplete)(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                             OPCHANDLE* pClienthandles, HRESULT* pErrors) = 0;
  STDMETHOD(OnCancelComplete)(DWORD dwTransid, OPCHANDLE hGroup) = 0;
};

// The client's dwTransactionID comes back in the callback, while the server's cancel ID is what
// Cancel2 takes. Keep the two apart: both are DWORDs, so the compiler won't notice a mix-up.
struct IOPCAsyncIO2 : public IUnknown {
  STDMETHOD(Read)(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                  HRESULT** ppErrors) = 0;
  STDMETHOD(Write)(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                   DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  STDMETHOD(Refresh2)(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) = 0;
  STDMETHOD(Cancel2)(DWORD dwCancelID) = 0;
  STDMETHOD(SetEnable)(BOOL bEnable) = 0;
  STDMETHOD(GetEnable)(BOOL* pbEnable) = 0;
};

// Works on one item ID and many properties, so dwCount and the entries in ppErrors refer to
// properties, not items.
struct IOPCItemProperties : public IUnknown {
  STDMETHOD(QueryAvailableProperties)(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                      LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) = 0;
  STDMETHOD(GetItemProperties)(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, VARIANT** ppvData,
                               HRESULT** ppErrors) = 0;
  STDMETHOD(LookupItemIDs)(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, LPWSTR** ppszNewItemIDs,
                           HRESULT** ppErrors) = 0;
};

// Every interface above has its IID constant, its struct and one line here. A new interface needs
// all three.
ORV_COM_INTERFACE_ID(IOPCServer, IID_IOPCServer);
ORV_COM_INTERFACE_ID(IOPCServerPublicGroups, IID_IOPCServerPublicGroups);
ORV_COM_INTERFACE_ID(IOPCBrowseServerAddressSpace, IID_IOPCBrowseServerAddressSpace);
ORV_COM_INTERFACE_ID(IOPCGroupStateMgt, IID_IOPCGroupStateMgt);
ORV_COM_INTERFACE_ID(IOPCPublicGroupStateMgt, IID_IOPCPublicGroupStateMgt);
ORV_COM_INTERFACE_ID(IOPCSyncIO, IID_IOPCSyncIO);
ORV_COM_INTERFACE_ID(IOPCAsyncIO, IID_IOPCAsyncIO);
ORV_COM_INTERFACE_ID(IOPCItemMgt, IID_IOPCItemMgt);
ORV_COM_INTERFACE_ID(IEnumOPCItemAttributes, IID_IEnumOPCItemAttributes);
ORV_COM_INTERFACE_ID(IOPCDataCallback, IID_IOPCDataCallback);
ORV_COM_INTERFACE_ID(IOPCAsyncIO2, IID_IOPCAsyncIO2);
ORV_COM_INTERFACE_ID(IOPCItemProperties, IID_IOPCItemProperties);

/*
 * Sets out the binary contract for reading, changing and annotating stored history. A client turns
 * item IDs into server handles with IOPCHDA_Server::GetItemHandles, passes these to the
 * synchronous or asynchronous interfaces, and gives them back with ReleaseItemHandles.
 * Asynchronous calls return a cancel ID at once and deliver their results later to the client's
 * IOPCHDA_DataCallback under the client's transaction ID. As with data access, method order and
 * struct layouts are fixed. OPCHANDLE is also declared in the data-access header; the two aliases
 * are identical, so both headers can be included together.
 */
#pragma once
// OPC Historical Data Access 1.20 interfaces, declared from the published standard.
#include "opc_da/opc/opc_common.h"
#include "opc_da/opc/opc_errors.h"

using OPCHANDLE = DWORD;

// Sent only from server to client, through GetHistorianStatus.
enum OPCHDA_SERVERSTATUS { OPCHDA_UP = 1, OPCHDA_DOWN = 2, OPCHDA_INDETERMINATE = 3 };
// Enumerations that clients send have a fixed underlying type: a number outside the list is a
// value the methods answer as they say, never undefined behaviour.
enum OPCHDA_BROWSEDIRECTION : int { OPCHDA_BROWSE_UP = 1, OPCHDA_BROWSE_DOWN = 2, OPCHDA_BROWSE_DIRECT = 3 };
// The first three values match OPCBROWSETYPE of data access, but OPCHDA_ITEMS exists only here.
enum OPCHDA_BROWSETYPE : int { OPCHDA_BRANCH = 1, OPCHDA_LEAF = 2, OPCHDA_FLAT = 3, OPCHDA_ITEMS = 4 };
// Bit flags: a server that can both read and insert annotations reports 0x01 | 0x02 = 0x03.
enum OPCHDA_ANNOTATIONCAPABILITIES { OPCHDA_READANNOTATIONCAP = 0x01, OPCHDA_INSERTANNOTATIONCAP = 0x02 };
// Bit flags that are OR-ed together. The OR of the enumerators is an int and has to be cast back
// to this type; all five give 0x1F = 31, which is still within the range this enumeration can
// hold.
enum OPCHDA_UPDATECAPABILITIES {
  OPCHDA_INSERTCAP = 0x01,
  OPCHDA_REPLACECAP = 0x02,
  OPCHDA_INSERTREPLACECAP = 0x04,
  OPCHDA_DELETERAWCAP = 0x08,
  OPCHDA_DELETEATTIMECAP = 0x10
};
// Compares an attribute with a filter value in CreateBrowse. The client sends an array of these,
// so each element has to be checked before use.
enum OPCHDA_OPERATORCODES : int {
  OPCHDA_EQUAL = 1,
  OPCHDA_LESS = 2,
  OPCHDA_LESSEQUAL = 3,
  OPCHDA_GREATER = 4,
  OPCHDA_GREATEREQUAL = 5,
  OPCHDA_NOTEQUAL = 6
};
// Records in OPCHDA_MODIFIEDITEM how a stored value was changed. These are plain numbers, not
// flags: OPCHDA_INSERTREPLACE is 3, while the capability of that name is 0x04.
enum OPCHDA_EDITTYPE { OPCHDA_INSERT = 1, OPCHDA_REPLACE = 2, OPCHDA_INSERTREPLACE = 3, OPCHDA_DELETE = 4 };
// Methods and structs carry aggregates as DWORD, not as this type, so a server can offer further
// numbers through GetAggregates. Check the number before casting it: with 24 as the largest
// enumerator, only 0 to 31 convert with a defined result.
enum OPCHDA_AGGREGATE {
  OPCHDA_NOAGGREGATE = 0,
  OPCHDA_INTERPOLATIVE = 1,
  OPCHDA_TOTAL = 2,
  OPCHDA_AVERAGE = 3,
  OPCHDA_TIMEAVERAGE = 4,
  OPCHDA_COUNT = 5,
  OPCHDA_STDEV = 6,
  OPCHDA_MINIMUMACTUALTIME = 7,
  OPCHDA_MINIMUM = 8,
  OPCHDA_MAXIMUMACTUALTIME = 9,
  OPCHDA_MAXIMUM = 10,
  OPCHDA_START = 11,
  OPCHDA_END = 12,
  OPCHDA_DELTA = 13,
  OPCHDA_REGSLOPE = 14,
  OPCHDA_REGCONST = 15,
  OPCHDA_REGDEV = 16,
  OPCHDA_VARIANCE = 17,
  OPCHDA_RANGE = 18,
  OPCHDA_DURATIONGOOD = 19,
  OPCHDA_DURATIONBAD = 20,
  OPCHDA_PERCENTGOOD = 21,
  OPCHDA_PERCENTBAD = 22,
  OPCHDA_WORSTQUALITY = 23,
  OPCHDA_ANNOTATIONS = 24
};

// Attribute IDs.
inline constexpr DWORD OPCHDA_DATA_TYPE = 0x01;
// Attribute IDs are consecutive numbers, not bits, and travel as DWORD arrays in
// GetItemAttributes, CreateBrowse and ReadAttribute.
inline constexpr DWORD OPCHDA_DESCRIPTION = 0x02;
inline constexpr DWORD OPCHDA_ENG_UNITS = 0x03;
inline constexpr DWORD OPCHDA_STEPPED = 0x04;
inline constexpr DWORD OPCHDA_ARCHIVING = 0x05;
inline constexpr DWORD OPCHDA_DERIVE_EQUATION = 0x06;
inline constexpr DWORD OPCHDA_NODE_NAME = 0x07;
inline constexpr DWORD OPCHDA_PROCESS_NAME = 0x08;
inline constexpr DWORD OPCHDA_SOURCE_NAME = 0x09;
inline constexpr DWORD OPCHDA_SOURCE_TYPE = 0x0A;
inline constexpr DWORD OPCHDA_NORMAL_MAXIMUM = 0x0B;
inline constexpr DWORD OPCHDA_NORMAL_MINIMUM = 0x0C;
inline constexpr DWORD OPCHDA_ITEMID = 0x0D;
inline constexpr DWORD OPCHDA_MAX_TIME_INT = 0x0E;
inline constexpr DWORD OPCHDA_MIN_TIME_INT = 0x0F;
inline constexpr DWORD OPCHDA_EXCEPTION_DEV = 0x10;
inline constexpr DWORD OPCHDA_EXCEPTION_DEV_TYPE = 0x11;
inline constexpr DWORD OPCHDA_HIGH_ENTRY_LIMIT = 0x12;
inline constexpr DWORD OPCHDA_LOW_ENTRY_LIMIT = 0x13;

// Quality flags (high 16 bits of a history quality word).
inline constexpr DWORD OPCHDA_EXTRADATA = 0x00010000;
// These flags are combined with a data-access quality in the low 16 bits. A good raw value is
// 0x00040000 | 0xC0 = 0x000400C0, so mask off the high half before comparing with an OPC_QUALITY
// constant.
inline constexpr DWORD OPCHDA_INTERPOLATED = 0x00020000;
inline constexpr DWORD OPCHDA_RAW = 0x00040000;
inline constexpr DWORD OPCHDA_CALCULATED = 0x00080000;
inline constexpr DWORD OPCHDA_NOBOUND = 0x00100000;
inline constexpr DWORD OPCHDA_NODATA = 0x00200000;
inline constexpr DWORD OPCHDA_DATALOST = 0x00400000;
inline constexpr DWORD OPCHDA_CONVERSION = 0x00800000;
inline constexpr DWORD OPCHDA_PARTIAL = 0x01000000;

// The four pointers are parallel arrays of dwNumValues elements: ftTimeStamps says which moment of
// the history is annotated, ftAnnotationTime when the note was made. The struct is a result in
// Read but input in Insert, which decides who frees the arrays and strings.
struct OPCHDA_ANNOTATION {
  OPCHANDLE hClient;
  DWORD dwNumValues;
  FILETIME* ftTimeStamps;
  LPWSTR* szAnnotation;
  FILETIME* ftAnnotationTime;
  LPWSTR* szUser;
};

// Like OPCHDA_ITEM, with three more parallel arrays telling when, how and by whom each value was
// changed. All six arrays have dwCount elements, and the VARIANTs and user names need their own
// cleanup before the arrays are freed.
struct OPCHDA_MODIFIEDITEM {
  OPCHANDLE hClient;
  DWORD dwCount;
  FILETIME* pftTimeStamps;
  DWORD* pdwQualities;
  VARIANT* pvDataValues;
  FILETIME* pftModificationTime;
  OPCHDA_EDITTYPE* pEditType;
  LPWSTR* szUser;
};

// The history of one attribute of one item. An attribute can change over time, hence a timestamp
// for each value.
struct OPCHDA_ATTRIBUTE {
  OPCHANDLE hClient;
  DWORD dwNumValues;
  DWORD dwAttributeID;
  FILETIME* ftTimeStamps;
  VARIANT* vAttributeValues;
};

// bString selects the valid member: szTime holds a time expression such as NOW-1H when it is true,
// otherwise ftTime holds an absolute time. Look at bString before touching szTime.
struct OPCHDA_TIME {
  BOOL bString;
  LPWSTR szTime;
  FILETIME ftTime;
};

// The values of one item as three parallel arrays of dwCount elements. haAggregate tells which
// calculation produced them and is OPCHDA_NOAGGREGATE for raw data. A receiver clears each
// VARIANT, then frees the three arrays, then the array of items.
struct OPCHDA_ITEM {
  OPCHANDLE hClient;
  DWORD haAggregate;
  DWORD dwCount;
  FILETIME* pftTimeStamps;
  DWORD* pdwQualities;
  VARIANT* pvDataValues;
};

// As in data access, the interface IDs differ only in their first 32 bits.
#define ORV_OPC_HDA_IID(d1) {d1, 0xDEE0, 0x11D2, {0xA5, 0xE5, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99}}
inline constexpr IID IID_IOPCHDA_Server = ORV_OPC_HDA_IID(0x1F1217B0);
inline constexpr IID IID_IOPCHDA_Browser = ORV_OPC_HDA_IID(0x1F1217B1);
inline constexpr IID IID_IOPCHDA_SyncRead = ORV_OPC_HDA_IID(0x1F1217B2);
inline constexpr IID IID_IOPCHDA_SyncUpdate = ORV_OPC_HDA_IID(0x1F1217B3);
inline constexpr IID IID_IOPCHDA_SyncAnnotations = ORV_OPC_HDA_IID(0x1F1217B4);
inline constexpr IID IID_IOPCHDA_AsyncRead = ORV_OPC_HDA_IID(0x1F1217B5);
inline constexpr IID IID_IOPCHDA_AsyncUpdate = ORV_OPC_HDA_IID(0x1F1217B6);
inline constexpr IID IID_IOPCHDA_AsyncAnnotations = ORV_OPC_HDA_IID(0x1F1217B7);
inline constexpr IID IID_IOPCHDA_Playback = ORV_OPC_HDA_IID(0x1F1217B8);
inline constexpr IID IID_IOPCHDA_DataCallback = ORV_OPC_HDA_IID(0x1F1217B9);
#undef ORV_OPC_HDA_IID

// Written out in full because its other fields differ from those of the interface IDs, for example
// 0xE089 instead of 0xDEE0.
inline constexpr CATID CATID_OPCHDAServer10 = {0x7DE5B060, 0xE089, 0x11D2, {0xA5, 0xE6, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99}};

// Declared before IOPCHDA_Server because CreateBrowse names this type. Each browser object keeps
// its own position, which ChangeBrowsePosition moves and GetBranchPosition reports.
struct IOPCHDA_Browser : public IUnknown {
  STDMETHOD(GetEnum)(OPCHDA_BROWSETYPE dwBrowseType, LPENUMSTRING* ppIEnumString) = 0;
  STDMETHOD(ChangeBrowsePosition)(OPCHDA_BROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) = 0;
  STDMETHOD(GetItemID)(LPCWSTR szNode, LPWSTR* pszItemID) = 0;
  STDMETHOD(GetBranchPosition)(LPWSTR* pszBranchPos) = 0;
};

struct IOPCHDA_Server : public IUnknown {
  // The count applies to four parallel arrays that the server allocates. The caller frees each
  // name and description, then the four arrays.
  STDMETHOD(GetItemAttributes)(DWORD* pdwCount, DWORD** ppdwAttrID, LPWSTR** ppszAttrName, LPWSTR** ppszAttrDesc,
                               VARTYPE** ppvtAttrDataType) = 0;
  STDMETHOD(GetAggregates)(DWORD* pdwCount, DWORD** ppdwAggrID, LPWSTR** ppszAggrName, LPWSTR** ppszAggrDesc) = 0;
  // Mixes two ways of returning data: the two times and two strings are allocated by the server
  // and freed by the caller, while the status, version numbers and limit are written to the
  // caller's own variables.
  STDMETHOD(GetHistorianStatus)(OPCHDA_SERVERSTATUS* pwStatus, FILETIME** pftCurrentTime, FILETIME** pftStartTime,
                                WORD* pwMajorVersion, WORD* pwMinorVersion, WORD* pwBuildNumber,
                                DWORD* pdwMaxReturnValues, LPWSTR* ppszStatusString, LPWSTR* ppszVendorInfo) = 0;
  // Index i of pszItemID, phClient, the returned handles and the errors all concern the same item.
  // A handle is usable only where its error entry succeeded, and must later go to
  // ReleaseItemHandles.
  STDMETHOD(GetItemHandles)(DWORD dwCount, LPWSTR* pszItemID, OPCHANDLE* phClient, OPCHANDLE** pphServer,
                            HRESULT** ppErrors) = 0;
  STDMETHOD(ReleaseItemHandles)(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;
  STDMETHOD(ValidateItemIDs)(DWORD dwCount, LPWSTR* pszItemID, HRESULT** ppErrors) = 0;
  // dwCount counts filter conditions, not items: attribute, operator and value at one index form
  // one condition, and ppErrors has one entry for each.
  STDMETHOD(CreateBrowse)(DWORD dwCount, DWORD* pdwAttrID, OPCHDA_OPERATORCODES* pOperator, VARIANT* vFilter,
                          IOPCHDA_Browser** pphBrowser, HRESULT** ppErrors) = 0;
};

struct IOPCHDA_SyncRead : public IUnknown {
  // dwNumValues limits the values for each item, not for the whole call. When the limit cuts an
  // item short, its error entry is OPC_S_MOREDATA, which is a success code.
  STDMETHOD(ReadRaw)(OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumValues, BOOL bBounds,
                     DWORD dwNumItems, OPCHANDLE* phServer, OPCHDA_ITEM** ppItemValues, HRESULT** ppErrors) = 0;
  // ftResampleInterval is a length of time in a FILETIME, counted in units of 100 ns. One hour is
  // 36,000,000,000 units, so the high part is 8 and the low part 0x61C46800. haAggregate has one
  // entry per item.
  STDMETHOD(ReadProcessed)(OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, FILETIME ftResampleInterval,
                           DWORD dwNumItems, OPCHANDLE* phServer, DWORD* haAggregate, OPCHDA_ITEM** ppItemValues,
                           HRESULT** ppErrors) = 0;
  // Each timestamp applies to each item: 3 timestamps and 2 handles give two OPCHDA_ITEMs of 3
  // values and two error entries.
  STDMETHOD(ReadAtTime)(DWORD dwNumTimeStamps, FILETIME* ftTimeStamps, DWORD dwNumItems, OPCHANDLE* phServer,
                        OPCHDA_ITEM** ppItemValues, HRESULT** ppErrors) = 0;
  STDMETHOD(ReadModified)(OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumValues, DWORD dwNumItems,
                          OPCHANDLE* phServer, OPCHDA_MODIFIEDITEM** ppItemValues, HRESULT** ppErrors) = 0;
  // Takes one item and many attributes, unlike the other reads, so results and errors are indexed
  // by attribute.
  STDMETHOD(ReadAttribute)(OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, OPCHANDLE hServer,
                           DWORD dwNumAttributes, DWORD* pdwAttributeIDs, OPCHDA_ATTRIBUTE** ppAttributeValues,
                           HRESULT** ppErrors) = 0;
};

struct IOPCHDA_SyncUpdate : public IUnknown {
  STDMETHOD(QueryCapabilities)(OPCHDA_UPDATECAPABILITIES* pCapabilities) = 0;
  // Each element is one value with its own handle, time and quality. To insert three values for
  // one item, dwNumItems is 3 and the handle is repeated three times.
  STDMETHOD(Insert)(DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps, VARIANT* vDataValues,
                    DWORD* pdwQualities, HRESULT** ppErrors) = 0;
  STDMETHOD(Replace)(DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps, VARIANT* vDataValues,
                     DWORD* pdwQualities, HRESULT** ppErrors) = 0;
  STDMETHOD(InsertReplace)(DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps, VARIANT* vDataValues,
                           DWORD* pdwQualities, HRESULT** ppErrors) = 0;
  // Applies one time range to all the handles, while DeleteAtTime pairs each handle with its own
  // timestamp.
  STDMETHOD(DeleteRaw)(OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumItems, OPCHANDLE* phServer,
                       HRESULT** ppErrors) = 0;
  STDMETHOD(DeleteAtTime)(DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps, HRESULT** ppErrors) = 0;
};

struct IOPCHDA_SyncAnnotations : public IUnknown {
  STDMETHOD(QueryCapabilities)(OPCHDA_ANNOTATIONCAPABILITIES* pCapabilities) = 0;
  STDMETHOD(Read)(OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumItems, OPCHANDLE* phServer,
                  OPCHDA_ANNOTATION** ppAnnotationValues, HRESULT** ppErrors) = 0;
  STDMETHOD(Insert)(DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps,
                    OPCHDA_ANNOTATION* pAnnotationValues, HRESULT** ppErrors) = 0;
};

// Mirrors IOPCHDA_SyncRead, with the client's transaction ID in front and a cancel ID in place of
// the result array. ppErrors covers only the acceptance of each item; the values and their errors
// come in the callback.
struct IOPCHDA_AsyncRead : public IUnknown {
  STDMETHOD(ReadRaw)(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumValues,
                     BOOL bBounds, DWORD dwNumItems, OPCHANDLE* phServer, DWORD* pdwCancelID,
                     HRESULT** ppErrors) = 0;
  // Has a start but no end time: it keeps delivering new values through OnDataChange until Cancel
  // is called.
  STDMETHOD(AdviseRaw)(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, FILETIME ftUpdateInterval,
                       DWORD dwNumItems, OPCHANDLE* phServer, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  STDMETHOD(ReadProcessed)(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime,
                           FILETIME ftResampleInterval, DWORD dwNumItems, OPCHANDLE* phServer, DWORD* haAggregate,
                           DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  STDMETHOD(AdviseProcessed)(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, FILETIME ftResampleInterval,
                             DWORD dwNumItems, OPCHANDLE* phServer, DWORD* haAggregate, DWORD dwNumIntervals,
                             DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  STDMETHOD(ReadAtTime)(DWORD dwTransactionID, DWORD dwNumTimeStamps, FILETIME* ftTimeStamps, DWORD dwNumItems,
                        OPCHANDLE* phServer, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  STDMETHOD(ReadModified)(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime,
                          DWORD dwNumValues, DWORD dwNumItems, OPCHANDLE* phServer, DWORD* pdwCancelID,
                          HRESULT** ppErrors) = 0;
  STDMETHOD(ReadAttribute)(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime,
                           OPCHANDLE hServer, DWORD dwNumAttributes, DWORD* dwAttributeIDs, DWORD* pdwCancelID,
                           HRESULT** ppErrors) = 0;
  // The four interfaces with a Cancel declare it with the same signature, so a class implementing
  // several of them has one override for all. Its cancel IDs must then be unique across reads,
  // updates, annotations and playback.
  STDMETHOD(Cancel)(DWORD dwCancelID) = 0;
};

struct IOPCHDA_AsyncUpdate : public IUnknown {
  // Has the same signature as in IOPCHDA_SyncUpdate, so one override can answer for both
  // interfaces.
  STDMETHOD(QueryCapabilities)(OPCHDA_UPDATECAPABILITIES* pCapabilities) = 0;
  STDMETHOD(Insert)(DWORD dwTransactionID, DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps,
                    VARIANT* vDataValues, DWORD* pdwQualities, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  STDMETHOD(Replace)(DWORD dwTransactionID, DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps,
                     VARIANT* vDataValues, DWORD* pdwQualities, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  STDMETHOD(InsertReplace)(DWORD dwTransactionID, DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps,
                           VARIANT* vDataValues, DWORD* pdwQualities, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  STDMETHOD(DeleteRaw)(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumItems,
                       OPCHANDLE* phServer, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  STDMETHOD(DeleteAtTime)(DWORD dwTransactionID, DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps,
                          DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  STDMETHOD(Cancel)(DWORD dwCancelID) = 0;
};

struct IOPCHDA_AsyncAnnotations : public IUnknown {
  STDMETHOD(QueryCapabilities)(OPCHDA_ANNOTATIONCAPABILITIES* pCapabilities) = 0;
  STDMETHOD(Read)(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime, DWORD dwNumItems,
                  OPCHANDLE* phServer, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  // The annotations are input that the client may free once the call returns, so a server that
  // finishes the work later needs its own copy.
  STDMETHOD(Insert)(DWORD dwTransactionID, DWORD dwNumItems, OPCHANDLE* phServer, FILETIME* ftTimeStamps,
                    OPCHDA_ANNOTATION* pAnnotationValues, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  STDMETHOD(Cancel)(DWORD dwCancelID) = 0;
};

// Replays stored history in steps: ftUpdateInterval is the time between callbacks, while
// ftUpdateDuration is the span of history that each one covers. Results arrive through OnPlayback.
struct IOPCHDA_Playback : public IUnknown {
  STDMETHOD(ReadRawWithUpdate)(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime,
                               DWORD dwNumValues, FILETIME ftUpdateDuration, FILETIME ftUpdateInterval,
                               DWORD dwNumItems, OPCHANDLE* phServer, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
  STDMETHOD(ReadProcessedWithUpdate)(DWORD dwTransactionID, OPCHDA_TIME* htStartTime, OPCHDA_TIME* htEndTime,
                                     FILETIME ftResampleInterval, DWORD dwNumIntervals, FILETIME ftUpdateInterval,
                                     DWORD dwNumItems, OPCHANDLE* phServer, DWORD* haAggregate, DWORD* pdwCancelID,
                                     HRESULT** ppErrors) = 0;
  STDMETHOD(Cancel)(DWORD dwCancelID) = 0;
};

// Implemented by the client. The arrays belong to the server and are valid only during the call,
// so keep copies rather than pointers.
struct IOPCHDA_DataCallback : public IUnknown {
  STDMETHOD(OnDataChange)(DWORD dwTransactionID, HRESULT hrStatus, DWORD dwNumItems, OPCHDA_ITEM* pItemValues,
                          HRESULT* phrErrors) = 0;
  STDMETHOD(OnReadComplete)(DWORD dwTransactionID, HRESULT hrStatus, DWORD dwNumItems, OPCHDA_ITEM* pItemValues,
                            HRESULT* phrErrors) = 0;
  STDMETHOD(OnReadModifiedComplete)(DWORD dwTransactionID, HRESULT hrStatus, DWORD dwNumItems,
                                    OPCHDA_MODIFIEDITEM* pItemValues, HRESULT* phrErrors) = 0;
  // Carries a single hClient because ReadAttribute works on one item; dwNumItems counts the
  // attributes.
  STDMETHOD(OnReadAttributeComplete)(DWORD dwTransactionID, HRESULT hrStatus, OPCHANDLE hClient, DWORD dwNumItems,
                                     OPCHDA_ATTRIBUTE* pAttributeValues, HRESULT* phrErrors) = 0;
  STDMETHOD(OnReadAnnotations)(DWORD dwTransactionID, HRESULT hrStatus, DWORD dwNumItems,
                               OPCHDA_ANNOTATION* pAnnotationValues, HRESULT* phrErrors) = 0;
  STDMETHOD(OnInsertAnnotations)(DWORD dwTransactionID, HRESULT hrStatus, DWORD dwCount, OPCHANDLE* phClients,
                                 HRESULT* phrErrors) = 0;
  // Takes OPCHDA_ITEM** where OnDataChange takes OPCHDA_ITEM*, so a handler shared by the two has
  // to allow for the extra level.
  STDMETHOD(OnPlayback)(DWORD dwTransactionID, HRESULT hrStatus, DWORD dwNumItems, OPCHDA_ITEM** ppItemValues,
                        HRESULT* phrErrors) = 0;
  STDMETHOD(OnUpdateComplete)(DWORD dwTransactionID, HRESULT hrStatus, DWORD dwCount, OPCHANDLE* phClients,
                              HRESULT* phrErrors) = 0;
  // Identifies the request by the server's cancel ID, whereas the other callbacks use the client's
  // transaction ID. The client therefore has to remember both.
  STDMETHOD(OnCancelComplete)(DWORD dwCancelID) = 0;
};

// A new history interface needs its IID constant, its struct and a line here.
ORV_COM_INTERFACE_ID(IOPCHDA_Browser, IID_IOPCHDA_Browser);
ORV_COM_INTERFACE_ID(IOPCHDA_Server, IID_IOPCHDA_Server);
ORV_COM_INTERFACE_ID(IOPCHDA_SyncRead, IID_IOPCHDA_SyncRead);
ORV_COM_INTERFACE_ID(IOPCHDA_SyncUpdate, IID_IOPCHDA_SyncUpdate);
ORV_COM_INTERFACE_ID(IOPCHDA_SyncAnnotations, IID_IOPCHDA_SyncAnnotations);
ORV_COM_INTERFACE_ID(IOPCHDA_AsyncRead, IID_IOPCHDA_AsyncRead);
ORV_COM_INTERFACE_ID(IOPCHDA_AsyncUpdate, IID_IOPCHDA_AsyncUpdate);
ORV_COM_INTERFACE_ID(IOPCHDA_AsyncAnnotations, IID_IOPCHDA_AsyncAnnotations);
ORV_COM_INTERFACE_ID(IOPCHDA_Playback, IID_IOPCHDA_Playback);
ORV_COM_INTERFACE_ID(IOPCHDA_DataCallback, IID_IOPCHDA_DataCallback);

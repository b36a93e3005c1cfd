/*
 * Gives the HRESULTs that data-access and history methods return, for whole calls and for single
 * items. Bit 31 alone decides between failure and success; the casts turn patterns such as
 * 0xC0040001 into the negative number -1073479679 that FAILED looks for. The low words of the two
 * groups don't overlap, so one lookup can serve both.
 */
#pragma once
// Result codes of the OPC standards (data access and history data access).
#include "platform/com/com.h"

// Data access.
inline constexpr HRESULT OPC_E_INVALIDHANDLE = static_cast<HRESULT>(0xC0040001L);
inline constexpr HRESULT OPC_E_BADTYPE = static_cast<HRESULT>(0xC0040004L);
inline constexpr HRESULT OPC_E_PUBLIC = static_cast<HRESULT>(0xC0040005L);
inline constexpr HRESULT OPC_E_BADRIGHTS = static_cast<HRESULT>(0xC0040006L);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = static_cast<HRESULT>(0xC0040007L);
inline constexpr HRESULT OPC_E_INVALIDITEMID = static_cast<HRESULT>(0xC0040008L);
inline constexpr HRESULT OPC_E_INVALIDFILTER = static_cast<HRESULT>(0xC0040009L);
inline constexpr HRESULT OPC_E_UNKNOWNPATH = static_cast<HRESULT>(0xC004000AL);
inline constexpr HRESULT OPC_E_RANGE = static_cast<HRESULT>(0xC004000BL);
inline constexpr HRESULT OPC_E_DUPLICATENAME = static_cast<HRESULT>(0xC004000CL);
// The OPC_S codes are successes other than S_OK. Test with SUCCEEDED, since a comparison with S_OK
// would take them for errors.
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = static_cast<HRESULT>(0x0004000DL);
inline constexpr HRESULT OPC_S_CLAMP = static_cast<HRESULT>(0x0004000EL);
inline constexpr HRESULT OPC_S_INUSE = static_cast<HRESULT>(0x0004000FL);
inline constexpr HRESULT OPC_E_INVALIDCONFIGFILE = static_cast<HRESULT>(0xC0040010L);
inline constexpr HRESULT OPC_E_NOTFOUND = static_cast<HRESULT>(0xC0040011L);
inline constexpr HRESULT OPC_E_INVALID_PID = static_cast<HRESULT>(0xC0040203L);

// History data access.
inline constexpr HRESULT OPC_E_MAXEXCEEDED = static_cast<HRESULT>(0xC0041001L);
// The history successes have bit 30 set but bit 31 clear, so they remain positive.
inline constexpr HRESULT OPC_S_NODATA = static_cast<HRESULT>(0x40041002L);
inline constexpr HRESULT OPC_S_MOREDATA = static_cast<HRESULT>(0x40041003L);
inline constexpr HRESULT OPC_E_INVALIDAGGREGATE = static_cast<HRESULT>(0xC0041004L);
inline constexpr HRESULT OPC_S_CURRENTVALUE = static_cast<HRESULT>(0x40041005L);
inline constexpr HRESULT OPC_S_EXTRADATA = static_cast<HRESULT>(0x40041006L);
// Despite the W in its name, bit 31 is set, so FAILED is true for this code.
inline constexpr HRESULT OPC_W_NOFILTER = static_cast<HRESULT>(0x80041007L);
inline constexpr HRESULT OPC_E_UNKNOWNATTRID = static_cast<HRESULT>(0xC0041008L);
inline constexpr HRESULT OPC_E_NOT_AVAIL = static_cast<HRESULT>(0xC0041009L);
inline constexpr HRESULT OPC_E_INVALIDDATATYPE = static_cast<HRESULT>(0xC004100AL);
inline constexpr HRESULT OPC_E_DATAEXISTS = static_cast<HRESULT>(0xC004100BL);
inline constexpr HRESULT OPC_E_INVALIDATTRID = static_cast<HRESULT>(0xC004100CL);
inline constexpr HRESULT OPC_E_NODATAEXISTS = static_cast<HRESULT>(0xC004100DL);
inline constexpr HRESULT OPC_S_INSERTED = static_cast<HRESULT>(0x4004100EL);
inline constexpr HRESULT OPC_S_REPLACED = static_cast<HRESULT>(0x4004100FL);

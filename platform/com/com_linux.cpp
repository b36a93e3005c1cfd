// Linux implementations of the COM functions that com.h declares under the Windows names.
#include "platform/com/com.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>

#include "platform/localtime.h"

namespace {

// Counts blocks handed out by CoTaskMemAlloc and not yet passed to CoTaskMemFree. A realloc that
// moves a block leaves it unchanged.
std::atomic<long> g_task_blocks{0};
std::atomic<long> g_bstrs{0};
// Negative means no injected failures. A value n of 0 or more lets n more task allocations through
// and then refuses them until it is stored anew.
std::atomic<long> g_fail_after{-1};

constexpr GUID MakeGuid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::uint8_t a, std::uint8_t b,
                        std::uint8_t c, std::uint8_t d, std::uint8_t e, std::uint8_t f, std::uint8_t g,
                        std::uint8_t h) {
  return GUID{d1, d2, d3, {a, b, c, d, e, f, g, h}};
}
// The standard interfaces are {xxxxxxxx-0000-0000-C000-000000000046}.
constexpr GUID OleGuid(std::uint32_t d1) { return MakeGuid(d1, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46); }

// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
constexpr std::int64_t kTicksPerDay = 864000000000LL;

// Counts in years that start on 1 March, so a leap day falls at the end of its year. For
// 1601-01-01, y becomes 1600, era is 4, doy and doe are 306, and 584388 + 306 - 719468 + 134774
// gives day 0.
std::int64_t DaysFrom1601(int y, int m, int d) {
  // Days from 1970-01-01 (proleptic Gregorian), then shifted.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days. 719468 moves the origin from 0000-03-01 to 1970-01-01, and
  // 134774 moves it on to 1601-01-01.
  return era * 146097 + doe - 719468 + 134774;
}

// Inverse of DaysFrom1601, using the same March-based years and 400-year eras; a change to the
// constants in one must be matched in the other.
void CivilFromDays1601(std::int64_t days, int& y, int& m, int& d) {
  const std::int64_t z = days - 134774 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, doe 146096 gives
  // (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March as 0, so 9 is December, and 10 and 11 are January and February of
  // the next civil year, which is why y gains 1 when m <= 2.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::recursive_mutex& Mutex(CRITICAL_SECTION* cs) {
  static_assert(sizeof(std::recursive_mutex) <= sizeof(cs->storage));
  // The mutex lives inside the caller's storage, so the reference is valid only between
  // InitializeCriticalSection and DeleteCriticalSection.
  return *std::launder(reinterpret_cast<std::recursive_mutex*>(cs->storage));
}

// BSTR layout: a 32-bit byte length, then the characters and a terminating zero.
constexpr std::size_t kBstrHeader = sizeof(std::uint32_t);

}  // namespace

const GUID GUID_NULL{};
const IID IID_IUnknown = OleGuid(0x00000000);
const IID IID_IClassFactory = OleGuid(0x00000001);
const IID IID_IEnumString = OleGuid(0x00000101);
const IID IID_IPersist = OleGuid(0x0000010C);
const IID IID_IPersistFile = OleGuid(0x0000010B);
const IID IID_IConnectionPoint =
    MakeGuid(0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
const IID IID_IConnectionPointContainer =
    MakeGuid(0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
const IID IID_IEnumConnectionPoints =
    MakeGuid(0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
const IID IID_IEnumConnections =
    MakeGuid(0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);

// ---- Times ---------------------------------------------------------------------------------

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!st || !ft) return FALSE;
  const int y = st->wYear, m = st->wMonth, d = st->wDay;
  // The year limits keep the tick count non-negative and within a signed 64-bit value. The month
  // must be checked here because it indexes kDays below.
  if (y < 1601 || y > 30827 || m < 1 || m > 12 || d < 1) return FALSE;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The bool adds 1 for February of a leap year: 29 February passes for 2000 but fails for 1900.
  if (d > kDays[m - 1] + (m == 2 && IsLeap(y))) return FALSE;
  if (st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) return FALSE;
  // wDayOfWeek is not consulted; the date alone decides. The LL factors keep the arithmetic in 64
  // bits.
  const std::int64_t ticks = DaysFrom1601(y, m, d) * kTicksPerDay +
                             ((st->wHour * 3600LL + st->wMinute * 60LL + st->wSecond) * 1000LL +
                              st->wMilliseconds) * 10000LL;
  ft->dwLowDateTime = static_cast<DWORD>(ticks);
  ft->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st) return FALSE;
  const std::uint64_t ticks = (std::uint64_t{ft->dwHighDateTime} << 32) | ft->dwLowDateTime;
  // Values with the top bit set would turn negative in the signed arithmetic below.
  if (ticks > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return FALSE;
  const std::int64_t days = static_cast<std::int64_t>(ticks) / kTicksPerDay;
  std::int64_t rest = static_cast<std::int64_t>(ticks) % kTicksPerDay;
  int y, m, d;
  CivilFromDays1601(days, y, m, d);
  // Checked before the first write, so a failed call leaves *st as it was.
  if (y > 30827) return FALSE;
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  // Milliseconds must be taken while rest still holds ticks; the division after it drops
  // everything below a second.
  st->wMilliseconds = static_cast<WORD>(rest / 10000 % 1000);
  rest /= 10000000;
  st->wSecond = static_cast<WORD>(rest % 60);
  st->wMinute = static_cast<WORD>(rest / 60 % 60);
  st->wHour = static_cast<WORD>(rest / 3600);
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 + kUnixEpochTicks;
  ft->dwLowDateTime = static_cast<DWORD>(ticks);
  ft->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
}

void GetSystemTime(SYSTEMTIME* st) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  FileTimeToSystemTime(&ft, st);
}

// Reads the clock once, so the seconds and the milliseconds belong to the same instant. If the
// local conversion fails, the result is UTC rather than an unfilled structure.
void GetLocalTime(SYSTEMTIME* st) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  const auto tm = orv::platform::ToLocalTm(t);
  if (!tm) {
    GetSystemTime(st);
    return;
  }
  st->wYear = static_cast<WORD>(tm->tm_year + 1900);
  st->wMonth = static_cast<WORD>(tm->tm_mon + 1);
  st->wDay = static_cast<WORD>(tm->tm_mday);
  st->wDayOfWeek = static_cast<WORD>(tm->tm_wday);
  st->wHour = static_cast<WORD>(tm->tm_hour);
  st->wMinute = static_cast<WORD>(tm->tm_min);
  // tm_sec can be 60 on a leap second, which SystemTimeToFileTime would reject.
  st->wSecond = static_cast<WORD>(tm->tm_sec > 59 ? 59 : tm->tm_sec);
  st->wMilliseconds = static_cast<WORD>(ms < 0 ? 0 : ms);
}

// ---- Critical section ------------------------------------------------------------------------

void InitializeCriticalSection(CRITICAL_SECTION* cs) { new (cs->storage) std::recursive_mutex(); }
// The mutex is recursive: the owning thread may enter again, and must leave once for each
// successful enter before another thread gets in.
void EnterCriticalSection(CRITICAL_SECTION* cs) { Mutex(cs).lock(); }
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) { return Mutex(cs).try_lock() ? TRUE : FALSE; }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { Mutex(cs).unlock(); }
// Runs only the destructor, since the storage belongs to the caller. No thread may still hold the
// section.
void DeleteCriticalSection(CRITICAL_SECTION* cs) { Mutex(cs).~recursive_mutex(); }

// ---- Task allocator --------------------------------------------------------------------------
// Each block carries a header so a realloc or free of a foreign pointer cannot go unnoticed in
// tests, and the live count stays exact.

namespace {
// The mark needs just four bytes, but a header of the maximum alignment keeps the caller's pointer
// as well aligned as the one malloc returned.
constexpr std::size_t kTaskHeader = alignof(std::max_align_t);
constexpr std::uint32_t kTaskMagic = 0x54534B4D;  // "TSKM"

// Uses up one step of the budget set by FailTaskMemAfter. With 2 stored, two calls return false
// and bring it to 0; the third and later ones return true, as 0 is not decremented.
bool TaskMemShouldFail() {
  long left = g_fail_after.load();
  while (left >= 0) {
    if (left == 0) return true;
    // A failed exchange reloads left with the current value, so concurrent callers each take their
    // own step.
    if (g_fail_after.compare_exchange_weak(left, left - 1)) return false;
  }
  return false;
}
}  // namespace

LPVOID CoTaskMemAlloc(std::size_t size) {
  // The size check keeps the header addition from wrapping to a tiny block. The failure budget is
  // consumed first, even for a size that is then refused.
  if (TaskMemShouldFail() || size > std::numeric_limits<std::size_t>::max() - kTaskHeader) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kTaskHeader));
  if (!raw) return nullptr;
  std::memcpy(raw, &kTaskMagic, sizeof kTaskMagic);
  ++g_task_blocks;
  return raw + kTaskHeader;
}

// The header travels with the contents, so neither the mark nor the live count needs an update. On
// failure the old block remains valid and still belongs to the caller.
LPVOID CoTaskMemRealloc(LPVOID p, std::size_t size) {
  if (!p) return CoTaskMemAlloc(size);
  // Size 0 frees the block, so here a null result does not mean that p survived; this path does
  // not touch the failure budget.
  if (size == 0) {
    CoTaskMemFree(p);
    return nullptr;
  }
  if (TaskMemShouldFail() || size > std::numeric_limits<std::size_t>::max() - kTaskHeader) return nullptr;
  auto* raw = static_cast<unsigned char*>(p) - kTaskHeader;
  auto* moved = static_cast<unsigned char*>(std::realloc(raw, size + kTaskHeader));
  return moved ? moved + kTaskHeader : nullptr;
}

void CoTaskMemFree(LPVOID p) {
  if (!p) return;
  auto* raw = static_cast<unsigned char*>(p) - kTaskHeader;
  std::uint32_t magic;
  std::memcpy(&magic, raw, sizeof magic);
  if (magic != kTaskMagic) std::abort();  // not from the task allocator, or freed twice
  std::memset(raw, 0, sizeof magic);
  --g_task_blocks;
  std::free(raw);
}

// ---- BSTR ------------------------------------------------------------------------------------

BSTR SysAllocStringLen(const OLECHAR* s, UINT len) {
  // Widened before multiplying so that a large len cannot wrap; the next check then keeps the
  // result within the 32-bit length prefix.
  const std::size_t bytes = std::size_t{len} * sizeof(OLECHAR);
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::malloc(kBstrHeader + bytes + sizeof(OLECHAR)));
  if (!raw) return nullptr;
  const std::uint32_t byte_len = static_cast<std::uint32_t>(bytes);
  std::memcpy(raw, &byte_len, sizeof byte_len);
  auto* chars = reinterpret_cast<OLECHAR*>(raw + kBstrHeader);
  // A null source gives a zeroed string of len characters for the caller to fill in.
  if (s)
    std::memcpy(chars, s, bytes);
  else
    std::memset(chars, 0, bytes);
  // The terminator is not part of the stored length, and the text itself may contain zeros.
  chars[len] = 0;
  ++g_bstrs;
  return chars;
}

BSTR SysAllocString(const OLECHAR* s) {
  if (!s) return nullptr;
  UINT len = 0;
  while (s[len]) ++len;
  return SysAllocStringLen(s, len);
}

void SysFreeString(BSTR s) {
  if (!s) return;
  --g_bstrs;
  std::free(reinterpret_cast<unsigned char*>(s) - kBstrHeader);
}

// The pointer must come from SysAllocString or SysAllocStringLen, because the length is read from
// just in front of it. Null counts as an empty string.
UINT SysStringByteLen(BSTR s) {
  if (!s) return 0;
  std::uint32_t byte_len;
  std::memcpy(&byte_len, reinterpret_cast<unsigned char*>(s) - kBstrHeader, sizeof byte_len);
  return byte_len;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(OLECHAR); }

// ---- VARIANT ---------------------------------------------------------------------------------

void VariantInit(VARIANT* v) {
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

// Gives up what the variant owns and leaves it VT_EMPTY, so clearing it twice is harmless. When it
// returns DISP_E_BADVARTYPE the variant is unchanged.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (v->punkVal) v->punkVal->Release();
      break;
    default:
      // A flag combined with a base type, such as VT_BSTR | VT_BYREF, matches no case above and
      // lands here, so borrowed data is not freed.
      if (v->vt & (VT_ARRAY | VT_BYREF)) return DISP_E_BADVARTYPE;  // not supported here
      break;
  }
  VariantInit(v);
  return S_OK;
}

// Builds a complete copy before touching dst, so running out of memory leaves dst with its old
// value.
HRESULT VariantCopy(VARIANT* dst, VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (src->vt & (VT_ARRAY | VT_BYREF)) return DISP_E_BADVARTYPE;
  // Without this, clearing dst would also wipe the source.
  if (dst == src) return S_OK;
  VARIANT copy = *src;
  if (src->vt == VT_BSTR && src->bstrVal) {
    // Copies by stored length rather than up to the first zero, so embedded zeros survive.
    copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
    src->punkVal->AddRef();
  }
  // The new reference is already taken here, so an object shared by both variants survives the
  // release of dst's old one.
  const HRESULT hr = VariantClear(dst);
  if (FAILED(hr)) {
    // dst refused to be cleared, so the string or reference taken for it is given back.
    VariantClear(&copy);
    return hr;
  }
  *dst = copy;
  return S_OK;
}

// ---- Counters for tests ----------------------------------------------------------------------

namespace orv::com {
long LiveTaskMemBlocks() { return g_task_blocks.load(); }
long LiveBstrs() { return g_bstrs.load(); }
void FailTaskMemAfter(long allocations) { g_fail_after.store(allocations); }
}  // namespace orv::com

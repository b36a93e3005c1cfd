// Our Linux COM layer: BSTR and VARIANT ownership, the counting task allocator, time fields,
// the critical section.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/com/com.h"
#include "platform/com/strings.h"

namespace {

using orv::com::LiveBstrs;
using orv::com::LiveTaskMemBlocks;

// An 8-byte header and two pointers: 24 bytes with 64-bit pointers, 16 with 32-bit ones.
static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void*), "VARIANT has the platform's size");
static_assert(sizeof(FILETIME) == 8 && sizeof(SYSTEMTIME) == 16 && sizeof(GUID) == 16);

// An object that counts its references and the interface requests it answers.
struct Counted : IUnknown {
  // Starts at 1 for the test's own hold. Release never deletes, so the object can live on the
  // stack and its count can be read at any point.
  long refs = 1;
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = IsEqualIID(riid, IID_IUnknown) ? this : nullptr;
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
};

TEST(ComLinux, BstrKeepsLengthAndEmbeddedZeros) {
  const long before = LiveBstrs();
  const OLECHAR text[] = {u'a', 0, u'b'};
  // The explicit length carries the zero in the middle; a scan for the terminator would stop after
  // one unit.
  BSTR b = SysAllocStringLen(text, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  // Three units of two bytes each; the terminator is not counted.
  EXPECT_EQ(SysStringByteLen(b), 6u);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[3], 0);  // terminated
  BSTR e = SysAllocString(OLESTR(""));
  EXPECT_EQ(SysStringLen(e), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  // Only b and e are live: the null input produced no string, and the empty one is still an
  // allocation.
  EXPECT_EQ(LiveBstrs(), before + 2);
  SysFreeString(b);
  SysFreeString(e);
  SysFreeString(nullptr);
  EXPECT_EQ(LiveBstrs(), before);
}

TEST(ComLinux, VariantCopyAndClearOwnTheirContents) {
  const long before = LiveBstrs();
  Counted unk;
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(OLESTR("Счётчик"));
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_NE(b.bstrVal, a.bstrVal);  // a deep copy
  EXPECT_EQ(orv::com::ToUtf8(b.bstrVal), "Счётчик");
  EXPECT_EQ(LiveBstrs(), before + 2);

  // Copying over a destination frees what it held; interfaces are referenced, not copied.
  VARIANT u;
  VariantInit(&u);
  u.vt = VT_UNKNOWN;
  // The pointer is stored without AddRef, so u borrows the test's reference and is deliberately
  // left uncleared at the end.
  u.punkVal = &unk;
  ASSERT_EQ(VariantCopy(&b, &u), S_OK);
  // The string b held is gone and the one in a remains, hence one above the start.
  EXPECT_EQ(LiveBstrs(), before + 1);
  // One reference for the test and one taken by the copy in b.
  EXPECT_EQ(unk.refs, 2);
  EXPECT_EQ(VariantCopy(&b, &b), S_OK);  // self-copy changes nothing
  EXPECT_EQ(unk.refs, 2);

  EXPECT_EQ(VariantClear(&b), S_OK);
  EXPECT_EQ(b.vt, VT_EMPTY);
  EXPECT_EQ(unk.refs, 1);
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(LiveBstrs(), before);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(ComLinux, TaskAllocatorCountsBlocksAndFailsOnRequest) {
  const long before = LiveTaskMemBlocks();
  void* a = CoTaskMemAlloc(0);  // a valid empty block
  ASSERT_NE(a, nullptr);
  void* b = CoTaskMemAlloc(16);
  // Growing a block replaces it rather than adding one, so the count below covers just a and b.
  b = CoTaskMemRealloc(b, 4096);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(LiveTaskMemBlocks(), before + 2);

  // Lets one more allocation through and fails the later ones, reallocation included, until -1
  // switches the failures off.
  orv::com::FailTaskMemAfter(1);
  void* c = CoTaskMemAlloc(8);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(CoTaskMemAlloc(8), nullptr);
  EXPECT_EQ(CoTaskMemRealloc(b, 8192), nullptr);  // b stays valid
  orv::com::FailTaskMemAfter(-1);
  // The failed calls added nothing and the failed reallocation did not free b, which leaves a, b
  // and c.
  EXPECT_EQ(LiveTaskMemBlocks(), before + 3);

  for (void* p : {a, b, c}) CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
  EXPECT_EQ(LiveTaskMemBlocks(), before);
}

TEST(ComLinux, SystemTimeAndFileTimeAgree) {
  // The third field of st, the weekday, is left at 0 on input; day_of_week is what the conversion
  // back must compute, with 0 for Sunday.
  struct Case {
    SYSTEMTIME st;
    unsigned long long ticks;
    WORD day_of_week;
  };
  const Case cases[] = {
      {{1601, 1, 0, 1, 0, 0, 0, 0}, 0ULL, 1},
      {{1970, 1, 0, 1, 0, 0, 0, 0}, 116444736000000000ULL, 4},
      {{2020, 2, 0, 29, 12, 34, 56, 789}, 132274532967890000ULL, 6},
      {{2000, 12, 0, 31, 23, 59, 59, 999}, 126227807999990000ULL, 0},
  };
  for (const auto& c : cases) {
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.st.wYear;
    // Ticks are 100 ns long and count from 1601. For 1970 that is 134774 days of 86400 seconds, or
    // 11644473600 seconds times 10000000.
    EXPECT_EQ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, c.ticks);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMinute, c.st.wMinute);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, c.day_of_week);
  }
  // One broken rule per entry: a year before 1601, 29 February in a common year, month 13, hour
  // 24, day 0, and 31 April.
  const SYSTEMTIME bad[] = {{1600, 12, 0, 31, 0, 0, 0, 0}, {2021, 2, 0, 29, 0, 0, 0, 0},
                            {2020, 13, 0, 1, 0, 0, 0, 0},  {2020, 1, 0, 1, 24, 0, 0, 0},
                            {2020, 1, 0, 0, 0, 0, 0, 0},   {2020, 4, 0, 31, 0, 0, 0, 0}};
  for (const auto& st : bad) {
    FILETIME ft{};
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
  }
}

TEST(ComLinux, CriticalSectionIsRecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner may enter again
  std::atomic<int> other{-1};
  // The attempt must come from a second thread, because the owner would be let in again. Joining
  // at once makes the result ready to read.
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
  }).join();
  EXPECT_EQ(other, FALSE);
  // Two successful entries need two leaves before another thread can get in.
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    // The thread that entered must also leave, so that the section is free when it is deleted.
    if (other) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_EQ(other, TRUE);
  DeleteCriticalSection(&cs);

  LONG n = 0;
  EXPECT_EQ(InterlockedIncrement(&n), 1);
  EXPECT_EQ(InterlockedDecrement(&n), 0);
  // The previous value is returned whether or not the exchange happens. Here 0 matches and 5 is
  // stored; the next call finds 5 instead of 0 and leaves it, which the final exchange confirms by
  // returning 5.
  EXPECT_EQ(InterlockedCompareExchange(&n, 5, 0), 0);
  EXPECT_EQ(InterlockedCompareExchange(&n, 7, 0), 5);
  EXPECT_EQ(InterlockedExchange(&n, 9), 5);
}

}  // namespace

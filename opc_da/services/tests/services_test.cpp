// The engine's small services: time conversion, task memory, stopwatch and the engine log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/clock.h"
#include "core/text.h"
#include "opc_da/services/engine_log.h"
#include "opc_da/services/stopwatch.h"
#include "opc_da/services/task_mem.h"
#include "platform/tests/temp_dir.h"
#include "opc_da/services/time_convert.h"
#include "platform/localtime.h"

namespace {

using namespace orv;
using namespace orv::opcda;

// Ticks of a UTC calendar time.
std::uint64_t UtcTicks(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  // The third field is the day of the week, which SystemTimeToFileTime ignores, so 0 serves for
  // any date.
  SYSTEMTIME st{static_cast<WORD>(y), static_cast<WORD>(mo), 0, static_cast<WORD>(d), static_cast<WORD>(h),
                static_cast<WORD>(mi), static_cast<WORD>(s), static_cast<WORD>(ms)};
  FILETIME ft{};
  // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in a void
  // function.
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return FileTimeTicks(ft);
}

// Tests pick a zone with Use. TearDown runs even after a failed assertion, so the choice does not
// carry over into the next test.
class FixedZone : public ::testing::Test {
 protected:
  void Use(const char* tz) { platform::SetProcessTimeZone(tz); }
  void TearDown() override { platform::SetProcessTimeZone(nullptr); }
};

TEST_F(FixedZone, LocalDateTimesBecomeUtcFileTimes) {
  Use("UTC-3");  // three hours east of UTC, no daylight saving
  struct Case {
    TDateTime local;
    std::uint64_t expected;
  };
  // With local time three hours ahead, 01:20:30.456 on 15 June falls back over midnight to
  // 22:20:30.456 on the 14th. The last rows probe the lower bound: 05:00 on 1601-01-01 leaves two
  // hours of ticks, 02:00 would leave minus one hour and so gives 0, and 1600 is turned away by
  // its year.
  const Case cases[] = {
      {0, 0},                                                            // never stamped
      {EncodeDateTime({2020, 1, 1, 12, 0, 0, 0}), UtcTicks(2020, 1, 1, 9, 0, 0)},
      {EncodeDateTime({2020, 6, 15, 1, 20, 30, 456}), UtcTicks(2020, 6, 14, 22, 20, 30, 456)},
      {EncodeDateTime({1950, 7, 1, 12, 0, 0, 0}), UtcTicks(1950, 7, 1, 9, 0, 0)},  // before 1970
      {EncodeDateTime({1601, 1, 1, 5, 0, 0, 0}), UtcTicks(1601, 1, 1, 2, 0, 0)},
      {EncodeDateTime({1601, 1, 1, 2, 0, 0, 0}), 0},                     // UTC would be before 1601
      {EncodeDateTime({1600, 12, 31, 12, 0, 0, 0}), 0},
  };
  for (const auto& c : cases) {
    // A start value other than 0 shows that the call itself writes the 0 expected in some rows.
    FILETIME ft{1, 1};
    LocalDateTimeToFileTime(ft, c.local);
    EXPECT_EQ(FileTimeTicks(ft), c.expected) << FormatDateTimeMs(c.local);
  }
}

#ifndef _WIN32
TEST_F(FixedZone, OffsetIsThatOfTheDate) {
  // Berlin is one hour ahead of UTC in January and two in July, so the same local noon has to give
  // 11:00 and 10:00.
  Use("Europe/Berlin");
  FILETIME winter{}, summer{};
  LocalDateTimeToFileTime(winter, EncodeDateTime({2020, 1, 1, 12, 0, 0, 0}));
  LocalDateTimeToFileTime(summer, EncodeDateTime({2020, 7, 1, 12, 0, 0, 0}));
  EXPECT_EQ(FileTimeTicks(winter), UtcTicks(2020, 1, 1, 11, 0, 0));
  EXPECT_EQ(FileTimeTicks(summer), UtcTicks(2020, 7, 1, 10, 0, 0));
}
#endif

TEST(TaskMem, EntriesHaveThePlatformsSizesAndStartZeroed) {
  // The balance at the end is taken against this count, so blocks still held from elsewhere do not
  // disturb it.
  const long before = com::LiveTaskMemBlocks();
  struct Case {
    TaskMemKind kind;
    std::size_t size;
  };
  const Case cases[] = {{TaskMemKind::HResult, sizeof(HRESULT)},     {TaskMemKind::Pointer, sizeof(void*)},
                        {TaskMemKind::Quality, 2},                   {TaskMemKind::Variant, sizeof(VARIANT)},
                        {TaskMemKind::FileTime, 8},                  {TaskMemKind::ItemState, sizeof(OPCITEMSTATE)},
                        {TaskMemKind::ItemResult, sizeof(OPCITEMRESULT)}};
  for (const auto& c : cases) {
    EXPECT_EQ(TaskMemEntrySize(c.kind), c.size);
    HRESULT hr = S_OK;
    auto* p = static_cast<unsigned char*>(TaskMemAlloc(7, c.kind, hr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hr, S_OK);
    for (std::size_t i = 0; i < 7 * c.size; ++i) ASSERT_EQ(p[i], 0) << i;
    TaskMemFree(p);
  }
  // On a 64-bit host the records are larger than the 32-bit sizes of old.
  if (sizeof(void*) == 8) {
    // VARIANT grows because its union can hold two pointers: 8 bytes of header plus 16.
    // OPCITEMSTATE has 4 + 8 + 2 + 2 bytes ahead of its VARIANT, so 16 + 24 = 40.
    EXPECT_EQ(sizeof(VARIANT), 24u);
    EXPECT_EQ(sizeof(OPCITEMSTATE), 40u);
    EXPECT_EQ(sizeof(OPCITEMRESULT), 24u);
    EXPECT_EQ(sizeof(OPCSERVERSTATUS), 56u);
  }

  HRESULT hr = S_OK;
  void* empty = TaskMemAlloc(0, TaskMemKind::HResult, hr);
  EXPECT_NE(empty, nullptr);
  auto* status = TaskMemArray<OPCSERVERSTATUS>(0, hr);  // always one record
  ASSERT_NE(status, nullptr);
  status->szVendorInfo = nullptr;
  EXPECT_EQ(status->dwGroupCount, 0u);
  TaskMemFree(empty);
  TaskMemFree(status);
  TaskMemFree(nullptr);
  EXPECT_EQ(com::LiveTaskMemBlocks(), before);
}

TEST(TaskMem, FailuresAreReportedNotHidden) {
  HRESULT hr = S_OK;
  EXPECT_EQ(TaskMemAlloc(SIZE_MAX / 2, TaskMemKind::Variant, hr), nullptr);  // size overflows
  EXPECT_EQ(hr, E_OUTOFMEMORY);
#ifndef _WIN32
  // The next allocation is made to fail. EXPECT does not leave the test, so -1 is set again even
  // when the check fails.
  com::FailTaskMemAfter(0);
  hr = S_OK;
  EXPECT_EQ(TaskMemArray<HRESULT>(3, hr), nullptr);
  com::FailTaskMemAfter(-1);
  EXPECT_EQ(hr, E_OUTOFMEMORY);
#endif
}

TEST(Stopwatch, MeasuresBetweenStartAndStop) {
  // 10000 counts a second make 10 a millisecond, so 1000 counts are 100 ms. The lambda reads `now`
  // by reference, which lets the test move time on by hand.
  std::int64_t now = 5000;
  PerformanceCounter counter{10000, [&] { return now; }};
  sTimer idle(false, counter);
  EXPECT_FALSE(idle.isRunning());
  EXPECT_EQ(idle.msTime(), 0.0);

  sTimer t(true, counter);
  EXPECT_TRUE(t.isRunning());
  now += 1000;  // 100 ms
  EXPECT_DOUBLE_EQ(t.msTime(), 100.0);
  now += 1000;
  t.Stop();
  // These 5 seconds must not show: Stop has fixed the span at 2000 counts, 200 ms.
  now += 50000;  // read much later
  EXPECT_FALSE(t.isRunning());
  EXPECT_DOUBLE_EQ(t.msTime(), 200.0);
  t.Stop();  // a second stop changes nothing
  EXPECT_DOUBLE_EQ(t.msTime(), 200.0);
  t.Start();
  EXPECT_DOUBLE_EQ(t.msTime(), 0.0);

  sTimer real(true);  // the system counter runs forward
  EXPECT_GE(real.msTime(), 0.0);
}

// Gives each test its own folder, a clock set by hand and a message handler that collects the
// texts. SetUp does not open the log; a test that wants lines calls OpenEngineLog itself.
class EngineLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = orv::testing::UniqueTestDir("orv_engine_log_");
    path_ = (dir_ / "OPCLog.txt").string();
    clock_.SetLocal(EncodeDateTime({2024, 3, 5, 7, 8, 9, 0}));
    SetEngineMessageHandler([this](const std::string& text, MessageKind, unsigned short buttons, unsigned) {
      messages_.push_back(text);
      EXPECT_EQ(buttons, kButtonYes);
      return MessageResult::Yes;
    });
  }
  void TearDown() override {
    // Closing comes before the removal, because Windows refuses to delete a file that is open. The
    // handler is replaced because it holds `this`, which ends with the test.
    CloseEngineLog();
    SetEngineMessageHandler({});
    std::filesystem::remove_all(dir_);
  }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  std::string path_;
  ManualClock clock_;
  std::vector<std::string> messages_;
};

TEST_F(EngineLog, SilentWhenOff) {
  WriteEngineLog("sOPCGroup.Create");
  WriteEngineException("sOPC.ItemRead", std::runtime_error("boom"));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(EngineLog, AppendsStampedLines) {
  OpenEngineLog(path_, clock_);
  WriteEngineLog("sOPCGroup.AddItems - 3");
  WriteEngineLog("Группа");
  WriteEngineException("sOPC.ItemRead", std::runtime_error("Деление на ноль"));
  const std::string text = Cp1251ToUtf8(Read());
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    ASSERT_FALSE(line.empty());
    // getline cuts at LF only, so the CR of a CR LF ending is still there to check and strip.
    ASSERT_EQ(line.back(), '\r');
    lines.push_back(line.substr(0, line.size() - 1));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "05.03.2024 07:08:09->sOPCGroup.AddItems - 3");
  EXPECT_EQ(lines[1], "05.03.2024 07:08:09->Группа");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("05\\.03\\.2024 07:08:09->05\\.03\\.2024 07:08:09 "
                                                    "[0-9A-F]+ sOPC\\.ItemRead - Деление на ноль")))
      << lines[2];
  EXPECT_TRUE(messages_.empty());
}

TEST_F(EngineLog, UnwritableFileShowsTheErrorAndDropsTheLine) {
  // The folder "missing" is not created, so the file cannot be either; the pattern below then asks
  // for a nonzero error number.
  OpenEngineLog((dir_ / "missing" / "OPCLog.txt").string(), clock_);
  WriteEngineLog("lost");
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(std::regex_match(messages_[0], std::regex("WriteToLogFile 4 Error: [1-9][0-9]*"))) << messages_[0];
}

}  // namespace

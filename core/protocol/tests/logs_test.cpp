/*
 * Compares the exact bytes that the line writers, the exchange log and the time-sync log leave on
 * disk. Each test works in its own temporary folder, removed afterwards. The two log tests stamp
 * their lines from a manual clock, so the expected times are fixed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/protocol/exchange_log.h"
#include "core/protocol/text_lines.h"
#include "platform/tests/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

struct LogFiles : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = orv::testing::UniqueTestDir("orv_logs_");
  }
  void TearDown() override { fs::remove_all(dir); }
  // Binary mode keeps CR LF distinct from LF on every platform; a file that cannot be opened reads
  // as an empty string.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(LogFiles, LineWriters) {
  fs::path f = dir / "a.txt";
  AppendLineToFile("one", f, LineEnd::CrLf);
  AppendLineToFile("Ответ", f, LineEnd::CrLf);
  EXPECT_EQ(Read(f), "one\r\n\xCE\xF2\xE2\xE5\xF2\r\n");  // windows-1251 on disk
  WriteTextLine(true, "fresh", f, LineEnd::Lf);
  EXPECT_EQ(Read(f), "fresh\n");
  WriteTextLine(false, "more", f, LineEnd::Lf);
  EXPECT_EQ(Read(f), "fresh\nmore\n");
  WriteTextLine(false, "new", dir / "b.txt", LineEnd::Lf);  // a missing file is created
  EXPECT_EQ(Read(dir / "b.txt"), "new\n");
  // The host's line end is the default.
  SetHostLineEnd(LineEnd::CrLf);
  WriteTextLine(true, "host", f);
  // The line end is process-wide, so it goes back to LF before other tests in this process write
  // with the default.
  SetHostLineEnd(LineEnd::Lf);
  EXPECT_EQ(Read(f), "host\r\n");
  // Errors are swallowed: a folder that does not exist loses the line and nothing more.
  EXPECT_NO_THROW(AppendLineToFile("lost", dir / "no" / "such" / "x.txt", LineEnd::Lf));
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST_F(LogFiles, ExchangeLogMasksThePassword) {
  ManualClock clock;
  clock.SetLocal(EncodeDateTime({2024, 3, 14, 13, 30, 5}));
  ExchangeLog log(dir / ExchangeLog::ThreadLogName(7), clock);
  EXPECT_EQ(ExchangeLog::ThreadLogName(7), fs::path("Thread7.txt"));
  log.Sent(LineTestFrame(1, 1));
  EXPECT_FALSE(fs::exists(log.File()));  // off until Save_Obmen_v_File says so
  log.SetEnabled(true);
  Bytes open = OpenChannelFrame(0x2A, "s3cr3t", 2);
  log.Sent(open);
  log.Transparent(open);
  log.Received(Bytes{0x2A, 0x00, 0x11, 0x22});
  log.Line(" Start read ");
  // The checksum stays readable in the log, so its expected text comes from the frame itself; the
  // six password bytes before it become six ** marks.
  std::string crc = HexDump(ByteView(open).last(2));
  EXPECT_EQ(Read(log.File()), "13:30:05 -> 2A 01 ** ** ** ** ** ** " + crc + "\n" +
                                  "13:30:05 \xEF\xF0\xEE\xE7\xF0. \xEA\xE0\xED\xE0\xEB -> 2A 01 ** ** ** ** ** ** " + crc + "\n" +
                                  "13:30:05 <- 2A 00 11 22 \n" + "13:30:05 Start read \n");
  // 73 33 is the hex of the password's first two characters.
  EXPECT_EQ(Read(log.File()).find("73 33"), std::string::npos);
}

TEST_F(LogFiles, TimesyncLogStopsAfter92Hours) {
  ManualClock clock;
  clock.SetLocal(EncodeDateTime({2024, 3, 14, 1, 2, 3}));
  TimesyncLog log(dir / "Timesync.txt", clock, clock.MonotonicMs());
  Bytes req = SetTimeFrame(1, 3, 2, 1, 0);
  log.Request(req);
  log.Answer(Bytes{0x01, 0x00, 0xAA});
  // One second short of 92 hours is 3 days and 19:59:59, so 01:02:03 becomes 21:02:02 and the
  // request is still written.
  clock.Advance(std::chrono::hours(92) - std::chrono::seconds(1));
  log.Request(req);
  clock.Advance(std::chrono::seconds(1));
  // At exactly 92 hours logging has ended: neither this request nor the answer after it reaches
  // the file.
  log.Request(req);
  log.Answer(Bytes{0x01, 0x00, 0xAA});
  EXPECT_EQ(Read(dir / "Timesync.txt"),
            "\xD1\xE8\xED\xF5\xF0\xEE\xED\xE8\xE7\xE0\xF6\xE8\xFF \xE2\xF0\xE5\xEC\xE5\xED\xE8 01:02:03 -> 01 03 0D 03 02 01 \n"
            "\xCE\xF2\xE2\xE5\xF2 01:02:03 <- 01 00 AA \n"
            "\xD1\xE8\xED\xF5\xF0\xEE\xED\xE8\xE7\xE0\xF6\xE8\xFF \xE2\xF0\xE5\xEC\xE5\xED\xE8 21:02:02 -> 01 03 0D 03 02 01 \n");
}

}  // namespace
}  // namespace orv

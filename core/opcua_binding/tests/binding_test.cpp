/*
 * Checks the binding from its pure helpers up to a running server: name, tag and time conversions
 * are called directly, client writes are fed straight into ApplyUaWrite, and the last cases load
 * the real library and serve on a port. Cases that need meters take them from UaBindingFixture,
 * whose first meter polls three parameters and whose second polls one. Tags exist only after
 * AssignUaTagNumbers or a server start, so a lookup by tag must follow one of them. LogLines,
 * Eventually and AnswersHello let the busy-port case watch the server's thread from outside.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/opcua_binding/tests/binding_fixture.h"
#include "platform/localtime.h"

namespace orv {
namespace {

using test::UaBindingFixture;

// Binding to port 0 makes the system pick an unused port. The acceptor closes on return, so the
// number comes back unreserved and is meant to be used straight away.
int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

TEST(UaNames, TransliterationGivesNamesTheLibraryAccepts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1-й счётчик", "n-i_scetcik"},
      {"Счётчик (ТП-5)", "Scetcik__TP-5)"},
      {"ЁЖЩЯ ёжщя", "EGSA_egsa"},
      {"a!@#$%^&*(/,.<>?:;'\"`b", "a____________________b"},
      {"9", "n"},
      {"x-y)z", "x-y)z"},
  };
  // In these cases one character gives exactly one character and runs are not merged: in "Счётчик
  // (ТП-5)" the blank and the "(" become two underscores, while "-" and ")" pass unchanged.
  for (const auto& c : cases) EXPECT_EQ(TranslitToLatin(c.in), c.out) << c.in;
  // What has no single byte becomes "_"; Latin-1 letters keep their byte; names stop at 99.
  EXPECT_EQ(UaNameBytes("№5 é"), std::string("_5 \xE9"));
  EXPECT_EQ(UaNameBytes(std::string(150, 'a')).size(), 99u);
}

TEST(UaTags, TwoMetersPollingThreeAndOneParameters) {
  UaBindingFixture f;
  auto cat = f.tables.catalogue.Get();
  // Tag 4 belongs to the lifebit, so meters start at 5. Meter 1 takes six tags (its item 0, three
  // parameters, Opros_DEV, Date_Last_opros), 5 to 10; meter 2 takes four, 11 to 14.
  EXPECT_EQ(AssignUaTagNumbers(f.tables), 14);
  struct Case {
    int32_t m, p, tag;
    uint16_t type;
  } cases[] = {
      {1, 0, 5, kVtBool},         {1, f.params[0], 6, kVtDouble}, {1, f.params[1], 7, kVtDouble},
      {1, f.params[2], 8, kVtDouble}, {1, cat->Opros_DEV, 9, kVtBool}, {1, cat->Date_Last_opros, 10, kVtDate},
      {2, 0, 11, kVtBool},        {2, f.params[0], 12, kVtDouble}, {2, f.params[1], 0, 0},
      {2, cat->Opros_DEV, 13, kVtBool}, {2, cat->Date_Last_opros, 14, kVtDate},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.Tag(c.m, c.p), c.tag) << "meter " << c.m << " item " << c.p;
    // The row with tag 0 is a parameter that meter 2 does not poll; it gets no number, so its type
    // is not compared.
    if (c.tag) {
      EXPECT_EQ(f.Indent(f.Item(c.m, c.p)).vtDataType_OPC_UA, c.type) << "meter " << c.m << " item " << c.p;
    }
  }
  Tables empty;
  EXPECT_EQ(AssignUaTagNumbers(empty), 4);
}

// Sets the zone of local time for this process (TZ in the POSIX form both C libraries read);
// an empty zone restores the host's own.
void SetZone(const std::string& tz) { orv::platform::SetProcessTimeZone(tz.empty() ? nullptr : tz.c_str()); }

TEST(UaTime, LocalTimeInUtcPlus3ConvertsToTicks) {
  const char* old = std::getenv("TZ");
  // Copied before SetZone, because changing the environment may invalidate the pointer getenv
  // returned. An unset TZ becomes an empty string, which SetZone turns back into the host's zone.
  std::string saved = old ? old : "";
  SetZone("GMT-3");  // POSIX sign: three hours east of UTC
  // 03:00:00.250 at UTC+3 is midnight UTC plus 250 ms, and 250 ms is the 2500000 ticks at the end
  // of the number.
  EXPECT_EQ(DateTimeToUaTicks(EncodeDateTime({2024, 1, 1, 3, 0, 0, 250})), 133485408002500000LL);
  // A time before 1970 must not wrap or clamp: 23:59:59 local is 20:59:59 UTC, which is 10801
  // seconds before the Unix epoch.
  EXPECT_EQ(DateTimeToUaTicks(EncodeDateTime({1969, 12, 31, 23, 59, 59, 0})), 116444736000000000LL - (3 * 3600 + 1) * 10000000LL);
  // The zone belongs to the whole process, so it is put back for later tests. The checks above are
  // EXPECT, not ASSERT, so a failure still reaches this line.
  SetZone(saved);
  EXPECT_EQ(UaTypeOfVarType(kVtDate), kUaDateTime);
  EXPECT_EQ(UaTypeOfVarType(kVtBool), kUaBoolean);
  EXPECT_EQ(UaTypeOfVarType(kVtDouble), kUaDouble);
}

TEST(UaBinding, MissingLibrarySwitchesOpcUaOffForThisRunOnly) {
  UaBindingFixture f;
  f.tables.opcUa.Enabled = true;
  OpcUaBinding ua(f.tables, "/nonexistent-folder", f.Access());
  ua.StartOpcUaServer();
  EXPECT_TRUE(ua.OffForThisRun());
  EXPECT_FALSE(ua.Running());
  EXPECT_FALSE(ua.Active());
  EXPECT_TRUE(f.tables.opcUa.Enabled) << "the setting saved with the meter list stays on";
  ua.PushValue(f.Indent(f.Item(1, 0)), 1);  // dropped, no crash
}

TEST(UaBinding, ClientWritesSwitchPollingOfTheMeterOnlyThroughOprosDev) {
  UaBindingFixture f;
  auto cat = f.tables.catalogue.Get();
  // No server is started here, so the tags that the table below looks up must be assigned by hand.
  AssignUaTagNumbers(f.tables);
  OpcUaBinding ua(f.tables, ORV_UA_LIBRARY_DIR, f.Access());
  struct Case {
    const char* name;
    int32_t tag;
    int32_t value;
    std::vector<std::pair<int32_t, bool>> log;  // whole log after the write
  } cases[] = {
      {"0 stops meter 1", f.Tag(1, cat->Opros_DEV), 0, {{1, true}}},
      {"another parameter changes nothing", f.Tag(1, f.params[0]), 1, {{1, true}}},
      {"1 resumes meter 1", f.Tag(1, cat->Opros_DEV), 1, {{1, true}, {1, false}}},
      {"meter 2 is polled on request only", f.Tag(2, cat->Opros_DEV), 0, {{1, true}, {1, false}}},
      {"unknown tag", 999, 0, {{1, true}, {1, false}}},
  };
  // The log accumulates, so the rows depend on their order: each expects everything logged so far.
  // A row that repeats the previous log proves that its write changed no meter copy.
  for (const auto& c : cases) {
    ua.ApplyUaWrite(c.tag, c.value, c.value);
    EXPECT_EQ(f.writeLog, c.log) << c.name;
  }
}

TEST(UaBinding, StartsServesAndStopsAgainAndAgain) {
  UaBindingFixture f;
  f.tables.opcUa.Enabled = true;
  f.tables.opcUa.Port = FreePort();
  OpcUaBinding ua(f.tables, ORV_UA_LIBRARY_DIR, f.Access());
  for (int round = 0; round < 3; ++round) {
    ua.StartOpcUaServer();
    // The fatal checks stand before the threads are created: returning from the test with joinable
    // threads would terminate the process.
    ASSERT_TRUE(ua.Running()) << ua.LastError();
    EXPECT_TRUE(ua.Active());
    ASSERT_EQ(ua.Groups().size(), 6u);
    EXPECT_EQ(ua.Groups()[1].Name, "n-i_scetcik");
    EXPECT_EQ(ua.Groups()[2].Name, "Scetcik__TP-5)");
    EXPECT_EQ(ua.Groups()[3].Name, "lifebit");
    EXPECT_EQ(ua.Groups()[3].index1, 80003);
    // Pushes from several threads while it runs, and a stop that comes at once (round 1).
    std::vector<std::thread> pushers;
    for (int t = 0; t < 3; ++t)
      pushers.emplace_back([&] {
        for (int k = 0; k < 2000; ++k) {
          ua.PushValue(f.Indent(f.Item(1, f.params[0])), k);
          ua.PushBad(f.Indent(f.Item(1, f.params[1])));
          ua.PushLifebit(k % 60);
        }
      });
    // In round 1 the library is unloaded while pushes may still be inside it, which is what
    // libraryLock_ guards. The stop after the joins then also shows that stopping twice does no
    // harm.
    if (round == 1) ua.StopOpcUaServer();
    for (auto& p : pushers) p.join();
    ua.StopOpcUaServer();
    EXPECT_FALSE(ua.Running());
    EXPECT_FALSE(ua.Active());
  }
}

// What a binding tells its log, as the server's thread writes it.
struct LogLines {
  std::mutex lock;
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this object, so the LogLines must outlive the binding
  // that calls it; declaring it before the binding ensures that.
  OpcUaBinding::Log Sink() {
    return [this](const std::string& text) {
      std::lock_guard hold(lock);
      lines.push_back(text);
    };
  }
  // Returns a copy, so the caller can look through the lines without holding the lock while the
  // server's thread adds more.
  std::vector<std::string> Taken() {
    std::lock_guard hold(lock);
    return lines;
  }
};

// Waits (a fail-safe bound only) until `done` holds.
template <typename F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True when an OPC UA server answers a Hello on `port` of this host with an Acknowledge.
bool AnswersHello(int port) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  if (ec) return false;
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
  std::string hello = "HELF";
  auto u32 = [&hello](uint32_t v) { hello.append(reinterpret_cast<const char*>(&v), 4); };
  // The size counts the whole message: 8 bytes of type and size, five 4-byte numbers, the 4-byte
  // length of the URL and the URL itself. With a five-digit port the URL has 25 characters, giving
  // 57.
  u32(static_cast<uint32_t>(8 + 20 + 4 + url.size()));
  for (uint32_t v : {0u, 65536u, 65536u, 0u, 0u}) u32(v);
  u32(static_cast<uint32_t>(url.size()));
  hello += url;
  char header[8];
  asio::write(s, asio::buffer(hello), ec);
  if (!ec) asio::read(s, asio::buffer(header), ec);
  // The header is filled only if the read succeeded, so the error is tested before its bytes are
  // looked at.
  return !ec && std::string(header, 4) == "ACKF";
}

// Another program holds the port when the server starts: the log says so once, the server
// tries again until the port is free and then serves; a stop ends the waiting at once.
TEST(UaBinding, ABusyPortIsTriedAgainUntilItIsFree) {
  UaBindingFixture f;
  f.tables.opcUa.Enabled = true;
  LogLines log;
  // A retry every 20 ms instead of the default 5 s lets many tries happen within the test, which
  // gives the check for a single log line its meaning.
  OpcUaBinding ua(f.tables, ORV_UA_LIBRARY_DIR, f.Access(), log.Sink(), std::chrono::milliseconds(20));
  // Both passes use the same binding, so the second also shows that a server stopped while waiting
  // for its port can be started again.
  for (bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "the port is freed" : "stopped while the port is busy");
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::tcp::v4(), 0});
    f.tables.opcUa.Port = holder.local_endpoint().port();
    const size_t before = log.Taken().size();
    ua.StartOpcUaServer();
    ASSERT_TRUE(Eventually([&] { return log.Taken().size() > before; }));
    const std::string line = log.Taken().back();
    EXPECT_NE(line.find("OPC UA: порт " + std::to_string(f.tables.opcUa.Port) + " занят"), std::string::npos) << line;
    EXPECT_TRUE(ua.Running()) << "it is still trying";
    if (freed) {
      holder.close();
      EXPECT_TRUE(Eventually([&] { return AnswersHello(f.tables.opcUa.Port); })) << "the listener came";
    }
    // The stop waits for the server's thread to end, so no further line can arrive and the count
    // below is final.
    ua.StopOpcUaServer();
    EXPECT_FALSE(ua.Running());
    EXPECT_EQ(log.Taken().size(), before + 1) << "one line however many tries";
  }
}

}  // namespace
}  // namespace orv

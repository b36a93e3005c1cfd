/*
 * Exercises the two ways bytes pass between TCP sockets and a polled line: converters that connect
 * in, and tool clients that share a line with the poll. ClientMode runs real loopback sockets on
 * an unstarted loop, so bytes move only while a test calls tick, usually from inside WaitUntil or
 * a client's Read. ClientModeExchange leaves the sockets out and plays the converter straight from
 * the hand-over buffer. The last two tests cover the transparent channels, first the tables built
 * from dialog rows and meters, then live channels joined to lines by port name.
 */
#include <gtest/gtest.h>

#include "core/channels/tcp_client_mode.h"
#include "core/channels/tests/loopback_client.h"
#include "core/channels/transparent_channels.h"
#include "core/protocol/line_exchange.h"
#include "core/tests/wait_until.h"

using namespace orv;
using orv::testing::LoopbackClient;

namespace {

// The listeners keep references to the loop and the clock, so they are declared after both and
// destroyed before them. The tick passes a restart interval of 10 minutes, measured on the manual
// clock.
struct ClientMode : ::testing::Test {
  NetLoop loop;
  ManualClock clock;
  TcpClientModeListeners listeners{loop, clock, "127.0.0.1"};
  std::shared_ptr<TcpClientModeBuffers> buffers = std::make_shared<TcpClientModeBuffers>();
  std::function<void()> tick = [this] { listeners.Tick(10); };
  uint16_t Open() {
    // Port 0 lets the system pick a free port; Create stores the real one in the entry, and Port
    // takes the entry's index, not the thread number.
    EXPECT_TRUE(listeners.Create(1, 0, buffers));
    return listeners.Port(0);
  }
};

}  // namespace

TEST_F(ClientMode, FramesGoToEveryConverterAndAnswersToTheLine) {
  const uint16_t port = Open();
  LoopbackClient a(port), b(port);
  // Both converters must be accepted before the frame is put: sending empties the pending frame,
  // so one that connected later would never get it.
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return listeners.ConnectionCount(0) == 2; }, tick));

  const Bytes frame = {0x11, 0x00, 0xAA, 0xBB};
  buffers->PutFrame(frame);
  EXPECT_EQ(a.Read(4, tick), frame);
  EXPECT_EQ(b.Read(4, tick), frame);
  EXPECT_TRUE(buffers->PeekFrame().empty());

  a.Send({1, 2});
  b.Send({3});
  Bytes got;
  // Two connections feed one buffer in no fixed order, and a take may return only a part, so just
  // the total of 2 + 1 bytes is checked.
  ASSERT_TRUE(orv::testing::WaitUntil([&] {
    Bytes part = buffers->TakeReceived();
    got.insert(got.end(), part.begin(), part.end());
    return got.size() == 3;
  }, tick));

  // 1301 bytes go whole; a longer frame stays until the thread replaces it.
  buffers->PutFrame(Bytes(1301, 0x55));
  EXPECT_EQ(a.Read(1301, tick).size(), 1301u);
  buffers->PutFrame(Bytes(1302, 0x66));
  tick();
  EXPECT_EQ(buffers->PeekFrame().size(), 1302u);

  const std::string shown = listeners.ConnectionsText();
  // The converter's own port is picked by the system, so the match stops before it.
  EXPECT_NE(shown.find("127.0.0.1:" + std::to_string(port) + " <- 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(shown.substr(shown.size() - 2), "\n\r");
}

TEST_F(ClientMode, RestartDropsConvertersAndTheyComeBack) {
  const uint16_t port = Open();
  TransportContext ctx;
  ctx.clock = &clock;
  auto line = MakeTcpClientModeTransport(buffers, port, ctx);
  EXPECT_EQ(line->Connects(), 0u);
  LoopbackClient a(port);
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return listeners.ConnectionCount(0) == 1; }, tick));
  EXPECT_EQ(line->Connects(), 1u);
  tick();
  EXPECT_EQ(listeners.ConnectionCount(0), 1u) << "not yet ten minutes";
  // The restart needs strictly more than the interval: 10 * 60000 = 600000 ms would not do, 600001
  // does.
  clock.Advance(std::chrono::minutes(10) + std::chrono::milliseconds(1));
  tick();
  EXPECT_TRUE(a.SeesClose(tick));
  // The restart reopens the port stored in the entry, not the 0 first asked for, so a converter
  // can return to the same number.
  LoopbackClient again(port);
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return listeners.ConnectionCount(0) == 1; }, tick));
  // The line learns of the reconnect: what comes now may be an answer held from before.
  EXPECT_EQ(line->Connects(), 2u);
  buffers->PutFrame(Bytes{9});
  EXPECT_EQ(again.Read(1, tick), Bytes{9});
}

TEST_F(ClientMode, TransportHandsFramesOverAndBufferIsBounded) {
  TransportContext ctx;
  ctx.clock = &clock;
  // WaitReceived measures its limit on the real steady clock, which ManualClock does not move;
  // without known silence the empty read would really wait.
  ctx.peerSilent = [] { return true; };  // nothing more comes: an empty read ends at once
  auto t = MakeTcpClientModeTransport(buffers, 5000, ctx);
  EXPECT_EQ(t->Describe(), "tcpclient:5000");
  ASSERT_TRUE(t->Send(Bytes{1, 2, 3}));
  EXPECT_EQ(buffers->PeekFrame(), (Bytes{1, 2, 3}));
  // Send empties the receive buffer first, so the answer has to be appended after it.
  buffers->AppendReceived(Bytes{7, 8});
  EXPECT_EQ(t->Receive(kTypeCrcCrc16), (Bytes{7, 8}));
  EXPECT_TRUE(t->Receive(kTypeCrcCrc16).empty());

  // 65536 + 10 bytes go in; the first 10 are dropped and the newest 65536 stay.
  buffers->AppendReceived(Bytes(TcpClientModeBuffers::kMaxReceived + 10, 1));
  EXPECT_EQ(buffers->TakeReceived().size(), TcpClientModeBuffers::kMaxReceived);

  // An entry counts even when its port cannot be opened, so reaching the limit does not depend on
  // 200 ports being free.
  for (int i = 0; i < TcpClientModeListeners::kMaxListeners; ++i) ASSERT_TRUE(listeners.Create(i + 1, 0, buffers));
  EXPECT_FALSE(listeners.Create(201, 0, buffers)) << "the 201st line gets no listener";
}

// The line's side of a client-mode exchange, on one thread with a clock that moves only by the
// line's own waits: the test plays the converter from the hand-over buffer.
struct ClientModeExchange : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<TcpClientModeBuffers> buffers = std::make_shared<TcpClientModeBuffers>();
  std::unique_ptr<LineTransport> transport;
  std::function<void(const Bytes&)> converter;  // what the converter does with each frame sent
  std::vector<Bytes> framesSent;
  void SetUp() override {
    TransportContext ctx;
    ctx.clock = &clock;
    ctx.peerSilent = [] { return true; };  // every answer is in the buffer before it is read
    transport = MakeTcpClientModeTransport(buffers, 7000, ctx);
    // PutFrame calls this on the sender's own thread after releasing the lock; TakeFrameToSend
    // locks the same mutex, so a call under the lock would deadlock.
    buffers->OnFrame([this] {
      auto frame = buffers->TakeFrameToSend(TcpClientModeListeners::kMaxFrame);
      ASSERT_TRUE(frame);
      framesSent.push_back(*frame);
      // The converter answers only after the frame is taken, because taking it clears the received
      // bytes and would wipe out an earlier answer.
      if (converter) converter(*frame);
    });
  }
};

TEST_F(ClientModeExchange, BytesBeforeAFrameAreNeverItsAnswer) {
  const Bytes poll = ParamFrame(5, 0x08, 0x11, "", kTypeCrcCrc16);
  const Bytes own = BuildFrame(5, Bytes{0x00, 0x59, 0xD8}, kTypeCrcCrc16);
  const Bytes stale = BuildFrame(5, Bytes{0x00, 0x13, 0x88}, kTypeCrcCrc16);  // an earlier request's, late
  converter = [&](const Bytes&) { buffers->AppendReceived(own); };
  LineExchange ex(*transport, {});
  buffers->AppendReceived(stale);
  ASSERT_TRUE(ex.SendFrame(poll));
  EXPECT_EQ(ex.ReceiveFrame(kTypeCrcCrc16), own);
  // Late bytes that reach the buffer between the send and the frame's going out are dropped too.
  converter = [&](const Bytes&) {};
  // With no callback the frame stays pending after SendFrame, which lets the test slip bytes in
  // before it goes out.
  buffers->OnFrame({});
  ASSERT_TRUE(ex.SendFrame(poll));
  buffers->AppendReceived(stale);
  // This take drops the stale bytes; the real answer is appended after it and survives.
  auto frame = buffers->TakeFrameToSend(TcpClientModeListeners::kMaxFrame);
  ASSERT_TRUE(frame);
  buffers->AppendReceived(own);
  EXPECT_EQ(ex.ReceiveFrame(kTypeCrcCrc16), own);
}

TEST_F(ClientModeExchange, TransparentWindowCollectsASplitAnswerForTheTool) {
  const Bytes toolRequest = ParamFrame(6, 0x08, 0x11, "", kTypeCrcCrc16);
  const Bytes toolAnswer = BuildFrame(6, Bytes{0x00, 0x56, 0x0C}, kTypeCrcCrc16);
  const Bytes poll = ParamFrame(5, 0x08, 0x11, "", kTypeCrcCrc16);
  const Bytes pollAnswer = BuildFrame(5, Bytes{0x00, 0x59, 0xD8}, kTypeCrcCrc16);
  const size_t half = 3;
  // The tool's answer comes in two parts; the second only after the line handed on the first.
  converter = [&](const Bytes& f) {
    if (f == toolRequest) buffers->AppendReceived(ByteView(toolAnswer).first(half));
    if (f == poll) buffers->AppendReceived(pollAnswer);
  };
  std::optional<Bytes> pending = toolRequest;
  std::vector<Bytes> toTool;
  LineHooks hooks;
  // The exchange hands the request out once and leaves nothing, so later calls find no tool
  // waiting.
  hooks.takeTransparentRequest = [&] { return std::exchange(pending, std::nullopt); };
  hooks.transparentWindowMs = [] { return 50; };
  hooks.transparentAnswer = [&](const Bytes& a) {
    toTool.push_back(a);
    // The size check appends the second half only once; otherwise handing on that half would
    // append it again.
    if (toTool.size() == 1) buffers->AppendReceived(ByteView(toolAnswer).subspan(half));
  };
  LineExchange ex(*transport, hooks);
  ASSERT_TRUE(ex.SendFrame(poll));
  EXPECT_EQ(ex.ReceiveFrame(kTypeCrcCrc16), pollAnswer) << "the rest of the tool's answer is not the poll's";
  ASSERT_EQ(framesSent, (std::vector<Bytes>{toolRequest, poll}));
  Bytes got;
  for (const Bytes& a : toTool) got.insert(got.end(), a.begin(), a.end());
  EXPECT_EQ(got, toolAnswer) << "the tool gets its whole answer";
}

TEST(TransparentChannelsTable, DialogRowsAndPollPorts) {
  std::vector<std::array<std::string, 4>> rows = {
      {"\\\\.\\COM1", "5001", "300", "first"},
      {"\\\\.\\COM2", "5001", "300", "same port"},
      {"\\\\.\\COM3", "x", "300", "not a number"},
      {"\\\\.\\COM4", "66000", "300", "reserved"},
      {"", "5005", "", "no name"},
      {"\\\\.\\COM5", "5006", "soon", "bad timeout"},
  };
  std::vector<TList_Of_Sootv> before(1);
  // The rows have no column for RTU_TCP, so the 1 expected in the new first row can only come from
  // the old table.
  before[0].RTU_TCP = 1;
  auto table = ChannelsFromRows(rows, before);
  // Of six rows only the first and the last remain; the last keeps its place because an unreadable
  // timeout becomes 1000 instead of rejecting the row.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].Comment, "first");
  EXPECT_EQ(table[0].RTU_TCP, 1);
  EXPECT_EQ(table[1].TCPPort_OUT, 5006);
  EXPECT_EQ(table[1].Timeout, 1000);
  // The result counts from 1: port 5006 sits at index 1 and gives 2.
  EXPECT_EQ(FindTransparentChannelByPort(table, 5006), 2);
  EXPECT_FALSE(IsTransparentPortUsed(table, 5005));

  std::vector<TSET4TM> meters(5);
  meters[1].Port = "\\\\.\\COM1";
  meters[2].Port = "10.0.0.5", meters[2].RTU_TCP = 1, meters[2].PortTCP = 4001;
  meters[3].Port = "\\\\.\\COM1";
  meters[4].tcp_client_mode_c = true, meters[4].RTU_TCP = 1, meters[4].PortTCP = 7000;
  // Meters count from 1, so slot 0 is left unused. Four meters give three ports because meters 1
  // and 3 share COM1. The client-mode name of meter 4 has the same form as its transport's
  // Describe.
  auto ports = FillPollPortList(meters, 4);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[1].Name, "10.0.0.5:4001");
  EXPECT_EQ(ports[1].RTU_TCP, 1);
  EXPECT_EQ(ports[2].Name, "tcpclient:7000");
}

TEST(TransparentChannelsRun, RequestsReachTheLineAndAnswersEveryClient) {
  NetLoop loop;
  TransparentChannels ch(loop, "127.0.0.1");
  auto line = std::make_shared<TransparentSlot>();
  auto other = std::make_shared<TransparentSlot>();
  ch.AddLine(1, "\\\\.\\COM1", line);
  ch.AddLine(2, "\\\\.\\COM2", other);
  std::vector<TList_Of_Sootv> table(2);
  table[0].Name = "\\\\.\\COM1", table[0].TCPPort_OUT = 0, table[0].Timeout = 250;
  table[1].Name = "\\\\.\\COM9", table[1].TCPPort_OUT = 0, table[1].Timeout = 250;  // no such line
  ch.Open(table);
  // A channel opens even when no line bears its name; what its clients send then goes nowhere, as
  // the end of the test shows.
  ASSERT_EQ(ch.OpenCount(), 2);
  auto tick = [&] { ch.Tick(); };

  LoopbackClient a(ch.Port(0)), b(ch.Port(0)), lost(ch.Port(1));
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return ch.ConnectionCount(0) == 2 && ch.ConnectionCount(1) == 1; }, tick));
  a.Send({0x01, 0x00, 0x55});
  std::optional<Bytes> req;
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return (req = line->TakeRequest()).has_value(); }, tick));
  EXPECT_EQ(*req, (Bytes{0x01, 0x00, 0x55}));
  EXPECT_EQ(line->WindowMs(), 250);
  EXPECT_FALSE(other->TakeRequest());

  line->PutAnswer(Bytes{0x01, 0x00, 0xAA});
  EXPECT_EQ(a.Read(3, tick), (Bytes{0x01, 0x00, 0xAA}));
  EXPECT_EQ(b.Read(3, tick), (Bytes{0x01, 0x00, 0xAA})) << "every client of the port";

  line->PutAnswer(Bytes(1301, 7));
  EXPECT_EQ(a.Read(1301, tick).size(), 1301u);
  line->PutAnswer(Bytes(1302, 8));
  tick();
  line->PutAnswer(Bytes{5});
  // TCP keeps the order of bytes, so reading a 5 first proves that none of the 8s went out before
  // it.
  EXPECT_EQ(a.Read(1, tick), Bytes{5}) << "the 1302-byte answer was not sent";

  lost.Send({1, 2, 3});
  // Nothing can be waited for when no request should come, so 20 ticks give the bytes time to turn
  // up on a wrong line.
  for (int i = 0; i < 20; ++i) tick();
  EXPECT_FALSE(line->TakeRequest());
  EXPECT_FALSE(other->TakeRequest());

  // A client that sends and vanishes leaves nothing behind; the others are still served.
  {
    LoopbackClient gone(ch.Port(0));
    gone.Send({0x02});
  }
  // The two connections left are a and b.
  ASSERT_TRUE(orv::testing::WaitUntil([&] { return ch.ConnectionCount(0) == 2; }, tick));
  line->PutAnswer(Bytes{6});
  EXPECT_EQ(a.Read(1, tick), Bytes{6});
}

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "tools/meter_sim/meter_sim.h"
#include "tools/meter_sim/servers.h"

namespace orv::sim {
namespace {

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct SimFixture : ::testing::Test {
  MeterSimulator sim;
  std::shared_ptr<const Catalogue> cat = BuildParamCatalogue({});
  void SetUp() override {
    SimMeter crc;
    crc.address = 7;
    crc.password = "s3cr3t";
    crc.FillFromCatalogue(*cat);
    sim.AddMeter(crc);
    SimMeter x;
    x.address = 9;
    x.typeCrc = kTypeCrcXor;
    x.requireOpenChannel = true;
    x.FillFromCatalogue(*cat);
    sim.AddMeter(x);
  }
  // The data bytes of a reply (no address, no checksum), or nullopt for silence.
  std::optional<Bytes> Data(const Bytes& request, uint8_t typeCrc) {
    Reply r = sim.Handle(request);
    if (r.bytes.empty()) return std::nullopt;
    EXPECT_TRUE(CheckAnswerChecksum(r.bytes, typeCrc));
    EXPECT_EQ(r.bytes[0], request[0]);
    return Bytes(r.bytes.begin() + 1, r.bytes.end() - typeCrc);
  }
};

TEST_F(SimFixture, SilentWhereAMeterWouldBe) {
  Bytes bad = LineTestFrame(7, kTypeCrcCrc16);
  bad.back() ^= 1;
  const Bytes silent[] = {
      bad,                                  // bad checksum
      LineTestFrame(7, kTypeCrcXor),        // the other kind of checksum
      LineTestFrame(8, kTypeCrcCrc16),      // nobody at this address
      BroadcastLatchFrame(kTypeCrcCrc16),   // broadcast
      Bytes{0x07},                          // a lone byte
  };
  for (const auto& f : silent) EXPECT_FALSE(Data(f, kTypeCrcCrc16)) << HexDump(f);
  EXPECT_EQ(sim.ReceivedCount(), std::size(silent));  // but it heard them all
  EXPECT_EQ(Data(LineTestFrame(7, kTypeCrcCrc16), kTypeCrcCrc16), Bytes{kStatusOk});
  EXPECT_EQ(Data(LineTestFrame(9, kTypeCrcXor), kTypeCrcXor), Bytes{kStatusOk});
}

TEST_F(SimFixture, ChannelPasswordAndRequests) {
  const auto& voltage = (*cat)[1];  // any entry the catalogue sends
  Bytes read = ParamFrame(9, voltage.KodZaprosa1, voltage.KodParametra2, voltage.Parametry, kTypeCrcXor);
  EXPECT_EQ(Data(read, kTypeCrcXor), Bytes{kStatusAccessDenied});  // channel still closed
  EXPECT_EQ(Data(OpenChannelFrame(9, "111111", kTypeCrcXor), kTypeCrcXor), Bytes{kStatusAccessDenied});
  EXPECT_EQ(Data(OpenChannelFrame(9, "000000", kTypeCrcXor), kTypeCrcXor), Bytes{kStatusOk});
  EXPECT_EQ(Data(read, kTypeCrcXor), SimMeter::SampleData(voltage));

  EXPECT_EQ(Data(VariantFrame(7, 2), 2), (Bytes{0x00, 0x00, 0x53, 0x00}));
  EXPECT_EQ(Data(SetTimeFrame(7, 5, 6, 23, 2), 2), Bytes{kStatusOk});
  sim.WithMeter(7, [](SimMeter& m) { EXPECT_EQ(m.lastTimeSet, (std::array<int, 3>{5, 6, 23})); });
  EXPECT_EQ(Data(ParamFrame(7, 0x08, 0x7F, "", 2), 2), Bytes{kStatusBadRequest});

  // Memory pages and profile pointers.
  sim.WithMeter(7, [](SimMeter& m) {
    m.WriteMemory(3, 0x0100, Bytes{1, 2, 3});
    m.profilePointer[1] = 0x1230;
    m.profileWrapped[1] = true;
  });
  Bytes page = *Data(MemoryReadFrame(7, 3, 0x00FF, 0x10, 2), 2);
  EXPECT_EQ(page.size(), 16u);
  EXPECT_EQ(page[0], 0xFF);
  EXPECT_EQ(page[1], 1);
  EXPECT_EQ(page[3], 3);
  Bytes ptr = *Data(ProfilePointerFrame(7, 2, 2), 2);
  EXPECT_EQ(ptr[0] & 0x80, 0x80);
  EXPECT_EQ(ptr[5] * 256 + ptr[6], 0x1230);

  // A hook answers what the model does not know.
  sim.WithMeter(7, [](SimMeter& m) {
    m.hook = [](SimMeter&, ByteView body) -> std::optional<Bytes> {
      if (body[0] == 0x0A) return Bytes{0xAB};
      return std::nullopt;
    };
  });
  EXPECT_EQ(Data(ParamFrame(7, 0x0A, 0x06, "", 2), 2), Bytes{0xAB});
}

TEST_F(SimFixture, BroadcastLatchCopiesCurrentValues) {
  int latchable = 0;
  for (int i = 0; i < kCatalogueSlots && !latchable; ++i)
    if ((*cat)[i].Can_Be_Zach && (*cat)[i].KodZaprosa1 != kReqNeverSent) latchable = i;
  ASSERT_GT(latchable, 0);
  const auto& e = (*cat)[latchable];
  Bytes key = ParamBody(e.KodZaprosa1, e.KodParametra2, e.Parametry);
  sim.WithMeter(7, [&](SimMeter& m) { m.values[key] = Bytes{0x00, 0x00, 0x2A}; });
  Bytes latched = ParamFrame(7, e.KodZaprosa1, kParamLatched, e.Parametry, 2);
  EXPECT_NE(Data(latched, 2), (Bytes{0x00, 0x00, 0x2A}));
  EXPECT_FALSE(Data(BroadcastLatchFrame(2), 2));
  EXPECT_EQ(Data(latched, 2), (Bytes{0x00, 0x00, 0x2A}));
  sim.WithMeter(7, [](SimMeter& m) { EXPECT_EQ(m.latchCount, 1); });
  sim.WithMeter(9, [](SimMeter& m) { EXPECT_EQ(m.latchCount, 0); });  // XOR meter: not its checksum
}

TEST_F(SimFixture, FaultsApplyInOrder) {
  sim.InjectFault({FaultKind::Silence});
  sim.InjectFault({FaultKind::StatusOnly, 0, 2, 0x05});
  sim.InjectFault({FaultKind::BadChecksum});
  Bytes req = LineTestFrame(7, 2);
  EXPECT_TRUE(sim.Handle(req).bytes.empty());
  EXPECT_EQ(Data(req, 2), Bytes{0x05});
  Reply bad = sim.Handle(req);
  EXPECT_FALSE(CheckAnswerChecksum(bad.bytes, 2));
  EXPECT_EQ(Data(req, 2), Bytes{kStatusOk});
  // A fault is used only by a frame that gets a reply.
  sim.InjectFault({FaultKind::Late, 50});
  sim.Handle(LineTestFrame(8, 2));
  EXPECT_EQ(sim.Handle(req).fault.kind, FaultKind::Late);
}

// Each meter answers after a delay from its own span; a stray fault puts another meter's frame
// ahead of the reply, at half its delay unless told.
TEST_F(SimFixture, DelaySpansOfEachMeterAndStrayFrames) {
  sim.WithMeter(7, [](SimMeter& m) { m.answerDelayMs = 38, m.answerDelayMaxMs = 42; });
  std::set<int> delays;
  for (int i = 0; i < 200; ++i) delays.insert(sim.Handle(LineTestFrame(7, 2)).delayMs);
  EXPECT_EQ(*delays.begin(), 38);
  EXPECT_EQ(*delays.rbegin(), 42);
  EXPECT_EQ(sim.Handle(OpenChannelFrame(9, "000000", kTypeCrcXor)).delayMs, 0) << "meter 9 keeps its own";

  Fault stray{FaultKind::Stray, -1};
  stray.from = 8;
  sim.InjectFault(stray);
  const Reply r = sim.Handle(LineTestFrame(7, 2));
  EXPECT_EQ(r.bytes, BuildFrame(7, Bytes{kStatusOk}, 2)) << "the reply itself as usual";
  ASSERT_TRUE(CheckAnswerChecksum(r.stray, 2));
  EXPECT_EQ(r.stray[0], 8);
  EXPECT_EQ(r.fault.delayMs, r.delayMs / 2);
}

// The line faults of converters and buses, as the reply to a voltage read of meter 7 (answering
// 30 ms after each request) after a line test whose answer is the meter's previous one; then
// what the next request (a line test again) gets.
TEST_F(SimFixture, LineFaultsShapeTheReply) {
  const auto& voltage = (*cat)[1];
  const Bytes read = ParamFrame(7, voltage.KodZaprosa1, voltage.KodParametra2, voltage.Parametry, 2);
  const Bytes data = SimMeter::SampleData(voltage);
  const Bytes answer = BuildFrame(7, data, 2);
  const Bytes ok = BuildFrame(7, Bytes{kStatusOk}, 2);
  const size_t half = answer.size() / 2;
  const Bytes head(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(half));
  const Bytes tail(answer.begin() + static_cast<std::ptrdiff_t>(half), answer.end());
  auto gate = std::make_shared<ReplyGate>();
  auto with = [&](Fault f) {
    f.gate = gate;
    return f;
  };
  Fault noise{FaultKind::Noise};
  noise.junk = {0x00, 0xFF};
  Fault copy = with({FaultKind::CopyAfterNext, 5});
  copy.lateMs = 10;
  Fault staleLost = with({FaultKind::StaleAfterReconnect, 5});
  staleLost.ownLost = true;
  Bytes shortData(data.begin(), data.end() - 1);
  struct Part {
    Bytes bytes;
    int atMs;
    bool gated;
    bool operator==(const Part&) const = default;
  };
  struct Row {
    const char* name;
    Fault fault;
    Bytes bytes;               // the reply in one write at its time
    std::vector<Part> parts;   // or in parts
    bool echo = false, drop = false;
    std::vector<Part> next{};  // the next request's parts (none: its own answer as usual)
  };
  const Row rows[] = {
      {"echo", {FaultKind::Echo}, answer, {}, true},
      {"noise", noise, Concat(Bytes{0x00, 0xFF}, answer), {}},
      {"split", with({FaultKind::Split, 20}), {}, {{head, 30, false}, {tail, 50, true}}},
      {"status then data", with({FaultKind::StatusThenData, 12}), {}, {{BuildFrame(7, Bytes{0x01}, 2), 30, false}, {answer, 42, true}}},
      {"copy after next", copy, {}, {{ok, 5, false}, {answer, 40, true}}},
      {"wrong length", {FaultKind::WrongLength}, BuildFrame(7, shortData, 2), {}},
      {"stale after reconnect", with({FaultKind::StaleAfterReconnect, 5}), {}, {}, false, true, {{answer, 5, true}, {ok, 30, false}}},
      {"stale, own answer lost", staleLost, {}, {}, false, true, {{answer, 5, true}}},
  };
  sim.WithMeter(7, [](SimMeter& m) { m.answerDelayMs = 30; });
  auto parts = [](const Reply& r) {
    std::vector<Part> out;
    for (const auto& p : r.parts) out.push_back({p.bytes, p.atMs, p.gate != nullptr});
    return out;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim.Handle(LineTestFrame(7, 2));
    sim.InjectFault(row.fault);
    const Reply r = sim.Handle(read);
    EXPECT_EQ(r.bytes, row.bytes);
    EXPECT_EQ(parts(r), row.parts);
    EXPECT_EQ(r.echo, row.echo ? read : Bytes{});
    EXPECT_EQ(r.dropAfter, row.drop);
    EXPECT_EQ(r.delayMs, 30);
    const Reply next = sim.Handle(LineTestFrame(7, 2));
    EXPECT_EQ(parts(next), row.next);
    EXPECT_EQ(next.bytes, row.next.empty() ? ok : Bytes{});
  }
  EXPECT_TRUE(CheckAnswerChecksum(BuildFrame(7, shortData, 2), 2)) << "one byte short, checksum good";

  // Noise drawn from the seed: one to three bytes of 00/FF just before the reply.
  std::set<size_t> lengths;
  for (int i = 0; i < 50; ++i) {
    sim.InjectFault({FaultKind::Noise});
    const Bytes b = sim.Handle(read).bytes;
    ASSERT_GT(b.size(), answer.size());
    const size_t junk = b.size() - answer.size();
    lengths.insert(junk);
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), b.begin() + static_cast<std::ptrdiff_t>(junk)));
    EXPECT_TRUE(std::all_of(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(junk), [](uint8_t x) { return x == 0 || x == 0xFF; }));
  }
  EXPECT_EQ(lengths, (std::set<size_t>{1, 2, 3}));
}

// A half-duplex line hears every frame back, answered or not; a standing fault hits its request
// each time (a queued one first); a delay schedule moves by the meter's own requests.
TEST_F(SimFixture, EchoingLineStandingFaultsAndDelaySteps) {
  sim.SetEcho(true);
  const Bytes absent = LineTestFrame(8, 2);
  EXPECT_EQ(sim.Handle(absent).echo, absent);
  EXPECT_TRUE(sim.Handle(absent).bytes.empty());
  EXPECT_EQ(sim.Handle(BroadcastLatchFrame(2)).echo, BroadcastLatchFrame(2));
  sim.SetEcho(false);
  EXPECT_TRUE(sim.Handle(absent).echo.empty());

  const auto& voltage = (*cat)[1];
  const Bytes body = ParamBody(voltage.KodZaprosa1, voltage.KodParametra2, voltage.Parametry);
  const Bytes read = ParamFrame(7, voltage.KodZaprosa1, voltage.KodParametra2, voltage.Parametry, 2);
  sim.WithMeter(7, [&](SimMeter& m) {
    m.faultFor[body] = {FaultKind::WrongLength};
    m.delaySteps = {{2, 250, 250}, {4, 30, 30}, {6, 250, 250}, {8, 30, 40}};
  });
  const size_t full = BuildFrame(7, SimMeter::SampleData(voltage), 2).size();
  EXPECT_EQ(sim.Handle(read).bytes.size(), full - 1);
  EXPECT_EQ(sim.Handle(LineTestFrame(7, 2)).fault.kind, FaultKind::None) << "other requests answer as usual";
  sim.InjectFault({FaultKind::StatusOnly});
  EXPECT_EQ(sim.Handle(read).fault.kind, FaultKind::StatusOnly) << "a queued fault comes first";
  EXPECT_EQ(sim.Handle(read).bytes.size(), full - 1) << "and the standing one stays";

  std::vector<int> delays;
  for (int i = 4; i < 12; ++i) delays.push_back(sim.Handle(LineTestFrame(7, 2)).delayMs);
  EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 4), (std::vector<int>{30, 30, 250, 250}));
  for (size_t i = 4; i < delays.size(); ++i) EXPECT_TRUE(delays[i] >= 30 && delays[i] <= 40) << delays[i];
  sim.WithMeter(7, [](SimMeter& m) { EXPECT_EQ(m.requests, 12); });
  // Before the first step the meter's other delay holds.
  sim.WithMeter(9, [](SimMeter& m) { m.answerDelayMs = 15, m.delaySteps = {{1, 99, 99}}; });
  EXPECT_EQ(sim.Handle(LineTestFrame(9, kTypeCrcXor)).delayMs, 15);
  EXPECT_EQ(sim.Handle(LineTestFrame(9, kTypeCrcXor)).delayMs, 99);
}

// The mix draws every line fault at about its rate, and the same seed gives the same run.
TEST(SimFaultMix, DrawsEachLineFaultFromAFixedSeed) {
  auto run = [](uint32_t seed) {
    MeterSimulator s;
    SimMeter m;
    m.address = 7;
    s.AddMeter(m);
    MeterSimulator::FaultMix mix;
    mix.echoPerMille = mix.noisePerMille = mix.splitPerMille = mix.copyPerMille = 50;
    mix.statusThenDataPerMille = mix.stalePerMille = mix.staleLostPerMille = mix.wrongLengthPerMille = 50;
    mix.lostPerMille = 50;
    s.SetFaultMix(mix, seed);
    std::vector<FaultKind> kinds;
    for (int i = 0; i < 4000; ++i) kinds.push_back(s.Handle(LineTestFrame(7, 2)).fault.kind);
    return std::pair{kinds, s.Counts()};
  };
  const auto [kinds, c] = run(5);
  EXPECT_EQ(run(5).first, kinds);
  EXPECT_NE(run(6).first, kinds);
  EXPECT_EQ(c.replies, 4000);
  for (long n : {c.echo, c.noise, c.split, c.copy, c.statusThenData, c.wrongLength, c.lost}) EXPECT_NEAR(n, 200, 60);
  EXPECT_NEAR(c.stale, 400, 100);
  EXPECT_EQ(c.overdue + c.status + c.twice + c.stray, 0);
  for (FaultKind k : {FaultKind::Echo, FaultKind::Noise, FaultKind::Split, FaultKind::CopyAfterNext, FaultKind::StatusThenData,
                      FaultKind::StaleAfterReconnect, FaultKind::WrongLength})
    EXPECT_GT(std::count(kinds.begin(), kinds.end(), k), 100) << static_cast<int>(k);
}

// The held parts go out on the wire in order over every kind of line: a TCP server, a converter
// in TCP client mode and a pseudo-terminal. Each part waits for its gate, so no time decides it.
enum class LineKind { Server, Client, Pty };

class LinePeer {
 public:
  LinePeer(MeterSimulator& sim, LineKind kind) : kind_(kind) {
    if (kind == LineKind::Server) {
      tcp_ = std::make_unique<TcpMeterServer>(sim);
    } else if (kind == LineKind::Client) {
      listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), len), 0);
      EXPECT_EQ(::listen(listen_, 2), 0);
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
      client_ = std::make_unique<TcpConnectingMeterServer>(sim, "127.0.0.1", ntohs(a.sin_port), std::chrono::milliseconds(10));
    } else {
      pty_ = std::make_unique<PtyMeterServer>(sim);
    }
    Connect();
  }
  ~LinePeer() {
    if (fd_ >= 0) ::close(fd_);
    if (listen_ >= 0) ::close(listen_);
  }
  void Connect() {
    if (fd_ >= 0) ::close(fd_);
    if (kind_ == LineKind::Server) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(tcp_->Port());
      EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    } else if (kind_ == LineKind::Client) {
      fd_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    } else {
      fd_ = ::open(pty_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ASSERT_GE(fd_, 0);
  }
  void Send(const Bytes& b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Reads exactly `n` bytes (the limit only guards against a hung run); fewer when the peer closed.
  Bytes Read(size_t n) {
    Bytes out;
    uint8_t buf[256];
    while (out.size() < n && Readable(fd_, 30000)) {
      const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // True when the peer has closed the connection.
  bool Closed() {
    uint8_t b;
    return Readable(fd_, 30000) && ::read(fd_, &b, 1) == 0;
  }
  bool Tcp() const { return kind_ != LineKind::Pty; }

 private:
  LineKind kind_;
  int fd_ = -1, listen_ = -1;
  std::unique_ptr<TcpMeterServer> tcp_;
  std::unique_ptr<TcpConnectingMeterServer> client_;
  std::unique_ptr<PtyMeterServer> pty_;
};

class LineFaultsOnTheWire : public SimFixture, public ::testing::WithParamInterface<LineKind> {};

TEST_P(LineFaultsOnTheWire, HeldPartsGoInOrderAndAStaleReplyCrossesAReconnect) {
  LinePeer line(sim, GetParam());
  const auto& voltage = (*cat)[1];
  const Bytes read = ParamFrame(7, voltage.KodZaprosa1, voltage.KodParametra2, voltage.Parametry, 2);
  const Bytes answer = BuildFrame(7, SimMeter::SampleData(voltage), 2);
  const Bytes ok = BuildFrame(7, Bytes{kStatusOk}, 2);
  auto gate = std::make_shared<ReplyGate>();

  // An echoing line, a split reply: the echo and the first half, the rest once let out.
  sim.SetEcho(true);
  sim.InjectFault({FaultKind::Split, 0, 2, kStatusBadRequest, gate});
  line.Send(read);
  EXPECT_EQ(line.Read(read.size() + answer.size() / 2),
            Concat(read, Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(answer.size() / 2))));
  gate->Release();
  EXPECT_EQ(line.Read(answer.size() - answer.size() / 2), Bytes(answer.begin() + static_cast<std::ptrdiff_t>(answer.size() / 2), answer.end()));
  sim.SetEcho(false);

  // The meter's previous answer (the voltage) after the next request, its own answer let out after it.
  Fault copy{FaultKind::CopyAfterNext, 0, 2, kStatusBadRequest, gate};
  sim.InjectFault(copy);
  line.Send(LineTestFrame(7, 2));
  EXPECT_EQ(line.Read(answer.size()), answer);
  gate->Release();
  EXPECT_EQ(line.Read(ok.size()), ok);

  // A reply held over a reconnect comes ahead of the next request's own answer.
  sim.InjectFault({FaultKind::StaleAfterReconnect, 0, 2, kStatusBadRequest, gate});
  const size_t heard = sim.ReceivedCount();
  line.Send(read);
  // One frame at a time: the line takes what comes close together as one frame.
  for (int i = 0; i < 30000 && sim.ReceivedCount() == heard; ++i) ::usleep(1000);
  if (line.Tcp()) {
    EXPECT_TRUE(line.Closed()) << "the converter drops the connection";
    line.Connect();
  }
  line.Send(LineTestFrame(7, 2));
  gate->Release();
  EXPECT_EQ(line.Read(answer.size() + ok.size()), Concat(answer, ok));
}

INSTANTIATE_TEST_SUITE_P(Lines, LineFaultsOnTheWire, ::testing::Values(LineKind::Server, LineKind::Client, LineKind::Pty),
                         [](const auto& info) {
                           return std::string(info.param == LineKind::Server ? "TcpServer" : info.param == LineKind::Client ? "TcpClientMode" : "Pty");
                         });

TEST(SimMeterLive, ValuesSwingAroundTheSamplesAndEnergyGrows) {
  auto cat = BuildParamCatalogue({});
  const TSET4TMParams *voltage = nullptr, *energy = nullptr;
  for (const auto& e : cat->Params_Array) {
    if (e.Name.empty() || e.KodZaprosa1 == kReqNeverSent) continue;
    if (!voltage && e.TypeAnswer == 1 && e.TypeAnswerFormulaPeresch == 1) voltage = &e;
    if (!energy && e.TypeAnswer == 2) energy = &e;
  }
  ASSERT_TRUE(voltage && energy);
  SimMeter m;
  m.FillFromCatalogue(*cat);
  const auto samples = m.values;
  const auto latched = m.latched;
  m.SetValuesAt(*cat, 0);
  EXPECT_EQ(m.values, samples);  // step 0 is the fixed sample

  auto number = [](const Bytes& d, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | d[i];
    return v;
  };
  const Bytes vKey = ParamBody(voltage->KodZaprosa1, voltage->KodParametra2, voltage->Parametry);
  const Bytes eKey = ParamBody(energy->KodZaprosa1, energy->KodParametra2, energy->Parametry);
  std::set<uint32_t> volts;
  uint32_t lastEnergy = number(samples.at(eKey), 4);
  for (uint32_t step = 1; step <= 100; ++step) {
    m.SetValuesAt(*cat, step);
    uint32_t v = number(m.values.at(vKey), 3);
    EXPECT_NEAR(v, 23000, 23000 * 0.02 + 1) << step;
    volts.insert(v);
    uint32_t e = number(m.values.at(eKey), 4);
    EXPECT_GT(e, lastEnergy) << step;
    lastEnergy = e;
  }
  EXPECT_GT(volts.size(), 20u);
  EXPECT_EQ(m.latched, latched);  // only the latch moves latched values
}

}  // namespace
}  // namespace orv::sim

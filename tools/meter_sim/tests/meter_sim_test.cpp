#include <gtest/gtest.h>

#include <set>

#include "tools/meter_sim/meter_sim.h"

namespace orv::sim {
namespace {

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

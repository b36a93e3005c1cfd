/*
 * Drives one decoded result at a time through UpdateValueStore and checks what it touches: the
 * store's value and quality, the OPC UA pushes, the change lines for the reserve, the grid rows,
 * the daily captures and the averaged powers. The fixture plays the polling thread: it fills the
 * exchange result in th (alarm, flag, answer bytes, group values), then calls the update. The
 * fakes record what they are given, so a test can read the effects back. State carries over
 * between the calls of one test, and several tests depend on that order.
 */
#include "core/polling/value_update.h"

#include <gtest/gtest.h>

#include "core/polling/tests/test_support.h"

using namespace orv;
using namespace orv::test;

namespace {

// 62, 71, 80 and 89 are the four links of one group answer, in the order of its values 1 to 4.
constexpr int32_t kUa = 13, kEsbr1 = 62, kEsbrAminus = 71, kEsbrRplus = 80, kEsbrRminus = 89;
constexpr int32_t kEday = 206, kEdayLinked = 215, kPavgPlus = 682, kPavgMinus = 683;

class ValueUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    t.SizeMeterTables(2);
    // Meter 2 polls a voltage, one tariff's energies (without R+), a daily register and the averaged powers.
    SetMeter(t, 2, "Ввод 2", {kUa, kEsbr1, kEsbrAminus, kEsbrRminus, kEday, kEdayLinked, kPavgPlus, kPavgMinus});
    t.SizeStoreForPolling();
    t.DescribeMeterItems(2);
    {
      ValueStore::ShapeEditor ed(t.store);
      // Each item's tag is its own index, so a recorded push can be matched to an item number.
      for (int32_t i = 0; i < ed.Size(); ++i) {
        ed.Indent(i).OPC_UA_nomer_tag = i;
        ed.Indent(i).Quality = kQualityNoValueYet;
      }
    }
    // The thread serves meter 2 at its place 1. The update takes the place, then finds the items
    // through the copy's NomerPC, so a mix-up of the two numbers would show.
    TSET4TM copy = t.SET4TM_Array[2];
    th.AddMeter(copy, {});
    clock.SetLocal(EncodeDateTime({2026, 1, 5, 23, 59, 0}));
  }

  void Update(int32_t p, double v, bool alarm, MeterGridFeed* grid = nullptr) {
    th.Alarm = alarm;
    UpdateEnv env{t, clock, ua, reserve, active, grid};
    UpdateValueStore(env, th, 1, p, v);
  }
  double Value(int32_t p) { return ValueStore::Reader(t.store).Value(ItemNumbers::Meter(2, p)); }
  int32_t Quality(int32_t p) { return ValueStore::Reader(t.store).Indent(ItemNumbers::Meter(2, p)).Quality.load(); }
  void Set(int32_t p, double v, int32_t q) {
    ValueStore::Writer w(t.store);
    w.SetValue(ItemNumbers::Meter(2, p), v);
    w.SetQuality(ItemNumbers::Meter(2, p), q);
  }
  // Slot 0 is unused: value k of a group answer belongs to link k of the catalogue entry.
  void Answer4(double a, double b, double c, double d) { th.E_peresch = {0, a, b, c, d}; }

  Tables t;
  ThreadState th;
  ManualClock clock;
  RecordingUa ua;
  RecordingReserve reserve;
  std::atomic<bool> active{true};
};

// An ignored silence leaves the value alone and lifts the quality to good only if there was a
// value before; parameter 0 bypasses both rules and takes the new value as good.
TEST_F(ValueUpdate, SingleValuesTakeTheirQualityFromTheExchange) {
  struct Case {
    const char* what;
    int32_t p;
    bool ign, alarm;
    double before;
    int32_t qualityBefore;
    double expValue;
    int32_t expQuality;
    bool pushedGood;
  } cases[] = {
      {"answer", kUa, false, false, 1, kQualityNoAnswer, 230, kQualityGood, true},
      {"no answer", kUa, false, true, 229, kQualityGood, 230, kQualityNoAnswer, false},
      {"ignored silence keeps the value and reads good", kUa, true, true, 229, kQualityNoAnswer, 229, kQualityGood, true},
      {"ignored silence before any value stays without value", kUa, true, true, 0, kQualityNoValueYet, 0,
       kQualityNoValueYet, false},
      {"link alarm takes its value always", 0, true, true, 0, kQualityGood, 230, kQualityGood, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    th.Meter(1).ignore_not_answer = c.ign;
    Set(c.p, c.before, c.qualityBefore);
    ua.Take();
    Update(c.p, 230, c.alarm);
    EXPECT_EQ(Value(c.p), c.expValue);
    EXPECT_EQ(Quality(c.p), c.expQuality);
    auto pushes = ua.Take();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].tag, ItemNumbers::Meter(2, c.p));
    EXPECT_EQ(pushes[0].good, c.pushedGood);
  }
}

// Numbers past a meter's parameter range address the store directly: the alarm passed here is
// ignored and the quality is good.
TEST_F(ValueUpdate, AbsoluteItemsAndInactivePolling) {
  const int32_t group = ItemNumbers::Group(t.MeterCount, 1);
  Update(group, 1.0, true);
  ValueStore::Reader r(t.store);
  EXPECT_EQ(r.Value(group), 1.0);
  EXPECT_EQ(r.Indent(group).Quality.load(), kQualityGood);
  EXPECT_TRUE(ua.Take().empty()) << "absolute items never reach OPC UA from here";

  active = false;
  Update(kUa, 5, false);
  EXPECT_EQ(Value(kUa), 0.0);
}

TEST_F(ValueUpdate, GroupAnswerFansOutOverThePolledLinks) {
  Answer4(1, 2, 3, 4);
  // The 0 passed as the value is not stored: a group entry with links takes its values from
  // E_peresch, so 62 gets 1 and 71 gets 2.
  Update(kEsbr1, 0, false);
  EXPECT_EQ(Value(kEsbr1), 1);
  EXPECT_EQ(Value(kEsbrAminus), 2);
  EXPECT_EQ(Value(kEsbrRminus), 4);
  EXPECT_EQ(Quality(kEsbrRminus), kQualityGood);
  EXPECT_EQ(Value(kEsbrRplus), 0) << "a link the meter does not poll stays untouched";
  EXPECT_EQ(Quality(kEsbrRplus), kQualityNoValueYet);
  EXPECT_TRUE(th.TypParOproshen[kEsbrAminus]);
  EXPECT_FALSE(th.TypParOproshen[kEsbrRplus]);

  Answer4(9, 9, 9, 9);
  Update(kEsbr1, 0, true);
  EXPECT_EQ(Value(kEsbrAminus), 9) << "the failed value is stored";
  EXPECT_EQ(Quality(kEsbrAminus), kQualityNoAnswer);
}

TEST_F(ValueUpdate, TheShownMetersRowsTakeTheAnswerAndTheMarker) {
  // Meter 2's poll list: 1 U, 2..4 energies of one group answer, 5..6 daily registers, 7..8 powers.
  MeterGridFeed grid;
  grid.Show(2);
  auto single = [&](int32_t p, int32_t place, uint8_t flag, std::string reply, bool alarm) {
    th.NomParamInTrArr_Numbers_Of_Params_Which_IN_Opros = place;
    th.FlagError = flag;
    th.sr = std::move(reply);
    Update(p, 1, alarm, &grid);
  };
  // The length is given because the bytes contain a zero, at which a plain C string would end.
  single(kUa, 1, 0x00, std::string("\x02\x00\x59\xD8\x11\x22", 6), false);
  ASSERT_TRUE(grid.At(1));
  EXPECT_EQ(grid.At(1)->flag, 0x00);
  EXPECT_EQ(grid.At(1)->reply, std::string("\x02\x00\x59\xD8\x11\x22", 6));
  EXPECT_FALSE(grid.At(1)->spread);
  EXPECT_EQ(grid.MarkerPosition(), 1);

  // A status-only answer: the row keeps its flag and bytes, whatever the value became.
  single(kUa, 1, 0x05, std::string("\x02\x05\x41\x63", 4), true);
  EXPECT_EQ(grid.At(1)->flag, 0x05);
  EXPECT_EQ(grid.At(1)->reply.size(), 4u);

  // A group answer fills the rows of its polled links; the marker stays where it was.
  th.FlagError = 0;
  th.sr = "group";
  th.NomParamInTrArr_Numbers_Of_Params_Which_IN_Opros = 2;
  Answer4(1, 2, 3, 4);
  // Places 2, 3 and 4 hold 62, 71 and 89 and are found by walking the poll list, not from the
  // place set in th.
  Update(kEsbr1, 0, false, &grid);
  for (int32_t place : {2, 3, 4}) {
    ASSERT_TRUE(grid.At(place)) << place;
    EXPECT_EQ(grid.At(place)->reply, "group") << place;
    EXPECT_TRUE(grid.At(place)->spread) << place << ": shown with a group answer's 4 decimals";
  }
  EXPECT_FALSE(grid.At(5));
  EXPECT_EQ(grid.MarkerPosition(), 1);

  // The link alarm, handed over after the open-channel request (whose answer is not decoded):
  // its row at the top takes the marker, but not the bytes of the last decoded answer, which
  // may be another meter's.
  single(0, 0, 0x01, "another meter's", false);
  EXPECT_EQ(grid.MarkerPosition(), 0);
  EXPECT_FALSE(grid.At(0));

  // Another meter's values, and a grid showing another meter, leave the rows alone.
  grid.Show(1);
  single(kUa, 1, 0x01, "x", false);
  EXPECT_FALSE(grid.At(1));
  EXPECT_EQ(grid.MarkerPosition(), -1);
}

TEST_F(ValueUpdate, ChangeLinesOnlyForChanges) {
  // Starting from good quality, the first update changes just the value (0 to 230) and the second
  // changes nothing, which leaves one line.
  Set(kUa, 0, kQualityGood);
  Update(kUa, 230, false);
  Update(kUa, 230, false);
  ASSERT_EQ(reserve.lines.size(), 1u);
  EXPECT_EQ(reserve.lines[0], std::to_string(ItemNumbers::Meter(2, kUa)) + ",230,0,30.12.1899 00:00:00.000,Ua\r\n");
  Update(kUa, 230, true);  // the same value, now bad
  ASSERT_EQ(reserve.lines.size(), 2u);
  EXPECT_NE(reserve.lines[1].find(",230,1,"), std::string::npos);

  reserve.use = false;
  Update(kUa, 231, false);
  EXPECT_EQ(reserve.lines.size(), 2u);
}

TEST_F(ValueUpdate, ReserveStoresOnlyWhenTheMainServerIsSilent) {
  reserve.reserveRole = true;
  reserve.mainWorking = true;
  Update(kUa, 230, false);
  EXPECT_EQ(Value(kUa), 0);
  reserve.mainWorking = false;
  // TDateTime counts days, so seconds are divided by 86400. The limit is 5 s: 3 s of silence is
  // too short, 6 s is enough.
  reserve.lastGood = clock.NowLocal() - 3.0 / 86400;
  Update(kUa, 230, false);
  EXPECT_EQ(Value(kUa), 0) << "the main server delivered 3 s ago";
  reserve.lastGood = clock.NowLocal() - 6.0 / 86400;
  Update(kUa, 230, false);
  EXPECT_EQ(Value(kUa), 230);
}

TEST_F(ValueUpdate, DailyRegistersAreCapturedOncePerDayOfMonth) {
  t.settings.Eday_opros_one_raz = true;
  // A reference into the table's meter, not the thread's copy: the captures are kept in the
  // tables, while the averaging slots live in the copy.
  const TEdayCapture& cap = t.SET4TM_Array[2].Eday_before[kEday];
  auto answer = [&](CivilDateTime when, double v, bool alarm) {
    clock.SetLocal(EncodeDateTime(when));
    Answer4(v, v + 100, 0, 0);
    Update(kEday, 0, alarm);
  };
  answer({2026, 1, 5, 23, 59, 0}, 10, false);
  EXPECT_EQ(cap.Value, 10);
  EXPECT_EQ(ValueStore::Reader(t.store).Indent(ItemNumbers::Meter(2, kEday)).Stamp_DateTime.load(), cap.CaptureTime);
  EXPECT_EQ(t.SET4TM_Array[2].Eday_before[kEdayLinked].Value, 110) << "the linked register is captured too";
  answer({2026, 1, 6, 0, 1, 0}, 11, false);
  EXPECT_EQ(cap.Value, 11) << "a new day";
  answer({2026, 2, 6, 12, 0, 0}, 12, false);
  EXPECT_EQ(cap.Value, 11) << "the same day of the month";
  EXPECT_EQ(Value(kEday), 12) << "the current value still moves";
  // With once-a-day capture on, a failed answer for a daily register leaves the value alone,
  // unlike the failed energies of the group answer test, where 9 was stored.
  answer({2026, 2, 7, 12, 0, 0}, 13, true);
  EXPECT_EQ(cap.Value, 11) << "a failed answer is never captured";
  EXPECT_EQ(Value(kEday), 12) << "nor stored";
}

TEST_F(ValueUpdate, AveragedPowerFromTwoCounterReadings) {
  t.settings.Time_Integr_PQ_avg = 3;
  auto counters = [&](double a, bool alarm) {
    th.E_peresch1000 = {0, a, a, a, a};
    Update(kPavgMinus, 0, alarm);
  };
  counters(1000, false);
  EXPECT_EQ(Value(kPavgPlus), 0);
  EXPECT_EQ(Quality(kPavgPlus), kQualityNoAnswer) << "the first reading after start has nothing to compare";
  // The difference of 600 over an interval of 3, scaled by 60: 600 / 3 * 60 = 12000.
  counters(1600, false);
  EXPECT_DOUBLE_EQ(Value(kPavgPlus), 600.0 / 3 * 60);
  EXPECT_EQ(Quality(kPavgPlus), kQualityGood);
  // The lower reading gives no power but is kept as the new base (1500), so a good reading right
  // after it could be averaged again.
  counters(1500, false);
  EXPECT_EQ(Quality(kPavgPlus), kQualityNoAnswer) << "the counter went back";
  EXPECT_EQ(Value(kPavgPlus), 0);
  counters(1560, true);
  EXPECT_EQ(Quality(kPavgPlus), kQualityNoAnswer);
  // The alarm cleared the slots' flags without storing 1560. This reading only sets the base 1620,
  // from which 1680 gives 60 / 3 * 60 = 1200.
  counters(1620, false);
  EXPECT_EQ(Quality(kPavgPlus), kQualityNoAnswer) << "an alarm starts the averaging anew";
  counters(1680, false);
  EXPECT_DOUBLE_EQ(Value(kPavgPlus), 60.0 / 3 * 60);

  t.settings.P_S_Q_kVt = true;
  counters(1740, false);
  EXPECT_DOUBLE_EQ(Value(kPavgPlus), 60.0 / 3 * 60 / 1000);

  // An interval of zero skips the division, and the result is a zero marked as no answer.
  t.settings.Time_Integr_PQ_avg = 0;
  counters(1800, false);
  EXPECT_EQ(Quality(kPavgPlus), kQualityNoAnswer);
  EXPECT_EQ(Value(kPavgPlus), 0);
}

}  // namespace

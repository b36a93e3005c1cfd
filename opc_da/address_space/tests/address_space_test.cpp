// The program's address space: item numbers and names of the tree, the change rules of reads,
// and the writes that switch polling, poll groups and latching.
#include "opc_da/address_space/address_space.h"
#include "opc_da/engine/data_access.h"
#include "opc_da/engine/tests/recording_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/meter_list_file.h"
#include "core/polling/dispatcher.h"
#include "core/polling/poll_thread.h"
#include "core/text.h"
#include "platform/files.h"

namespace orv::opcda {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void SetMeter(Tables& t, int32_t m, const std::string& name, std::initializer_list<int32_t> params) {
  TSET4TM& meter = t.SET4TM_Array.at(static_cast<size_t>(m));
  meter.Name = name;
  meter.Port = "/nonexistent/tty" + std::to_string(m);
  meter.Kol_Params = 0;
  for (int32_t p : params) {
    ++meter.Kol_Params;
    meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(meter.Kol_Params)] = p;
    meter.Takt_Oprosa[static_cast<size_t>(meter.Kol_Params)] = 1;
  }
}

class AddressSpaceTest : public ::testing::Test {
 protected:
  AddressSpaceTest() {
    clock.SetLocal(EncodeDateTime({2026, 3, 2, 10, 0, 7, 0}));
    t.MeterCount = 2;
    t.SizeMeterTables(2);
    SetMeter(t, 1, "Счётчик", {13, 210});
    SetMeter(t, 2, "", {14});
    t.Group_Array.resize(2);
    t.Group_Array[1].Name = "G1";
    t.Group_Array[1].DEVs = {"Счётчик"};
    t.SizeStoreForPolling();
    for (int32_t m = 1; m <= 2; ++m) t.DescribeMeterItems(m);
    host.dispatcher = &dispatch;
    host.clock = &clock;
    host.startThreads = false;
    dir = fs::temp_directory_path() /
          ("orv_as_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    host.dataDir = dir;
    hooks.logFolder = dir;
    hooks.latchCommand = [this] { ++latches; };
    hooks.latchTime = [] { return 46000.25; };
  }
  ~AddressSpaceTest() override {
    space.reset();
    polling.reset();
    fs::remove_all(dir);
  }
  void Build(bool withPolling = true) {
    if (withPolling) {
      polling = std::make_unique<PollingEngine>(t, host);
      ASSERT_EQ(polling->StartPolling(), "");
    }
    space = std::make_unique<ProgramAddressSpace>(engine, t, polling.get(), hooks);
    space->Attach();
    engine.InitAddressSpace();
  }
  sOPCNode& Node(const std::string& id) {
    sOPCNode* n = engine.GetOPCNode(id, -1);
    if (!n) throw std::runtime_error("no node " + id);
    return *n;
  }
  // Reads a node after `later` and tells whether it was stamped anew.
  bool Read(sOPCNode& n, std::chrono::milliseconds later = 1000ms) {
    clock.Advance(later);
    const TDateTime before = n.LastUpdate;
    space->ReadOPCItem(n);
    return n.LastUpdate != before;
  }
  void Store(int32_t item, double v, int32_t q = kQualityGood) {
    ValueStore::Writer w(t.store);
    w.SetValue(item, v);
    w.SetQuality(item, q);
  }
  void Write(sOPCNode& n, VARIANT v, VARTYPE requested) {
    space->WriteOPCItem(n, v, requested);
    VariantClear(&v);
  }
  static VARIANT Bool(bool b) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
  }
  static VARIANT I4(int i) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = i;
    return v;
  }

  ManualClock clock;
  Tables t;
  sOPC engine{clock};
  MainThreadDispatcher dispatch;
  PollingHost host;
  AddressSpaceHooks hooks;
  std::unique_ptr<PollingEngine> polling;
  std::unique_ptr<ProgramAddressSpace> space;
  fs::path dir;
  int latches = 0;
};

TEST_F(AddressSpaceTest, TreeNumbersNamesAndTypes) {
  hooks.phoneGroups = [] { return std::vector<std::string>{"+79001234567", ""}; };
  Build(false);
  auto cat = t.catalogue.Get();
  const struct {
    std::string id;
    int32_t ident;
    VARTYPE vt;
    DWORD rights;
  } cases[] = {
      {"TimeFixPar", 1, VT_DATE, OPC_READABLE},
      {"ZapretFixPar", 2, VT_BOOL, OPC_READABLE | OPC_WRITEABLE},
      {"Command_To_FixPar", 3, VT_BOOL, OPC_READABLE | OPC_WRITEABLE},
      {"lifebit", 4, VT_INT, OPC_READABLE},
      {"Счётчик.Alarm", 1400, VT_BOOL, OPC_READABLE},
      {"Счётчик." + (*cat)[13].Name, 1413, VT_R8, OPC_READABLE},
      {"Счётчик." + (*cat)[210].Name, 1610, VT_R8, OPC_READABLE},
      {"Счётчик.Opros_DEV", 1400 + cat->Opros_DEV, VT_BOOL, OPC_READABLE | OPC_WRITEABLE},
      {"Счётчик.Date_Last_opros", 1400 + cat->Date_Last_opros, VT_DATE, OPC_READABLE},
      {"SET4TM2." + (*cat)[14].Name, 2814, VT_R8, OPC_READABLE},
      {"G1_opros", 3 * 1400 + 1, VT_BOOL, OPC_READABLE | OPC_WRITEABLE},
      {"+79001234567_Alarm", 3 * 1400 + 2, VT_BOOL, OPC_READABLE | OPC_WRITEABLE},
  };
  for (const auto& c : cases) {
    const sOPCNode* n = engine.GetOPCNode(c.id, -1);
    ASSERT_NE(n, nullptr) << c.id;
    EXPECT_EQ(n->Ident, static_cast<uint32_t>(c.ident)) << c.id;
    EXPECT_EQ(n->vtCanonicalDataType, c.vt) << c.id;
    EXPECT_EQ(n->dwAccessRights, c.rights) << c.id;
  }
  EXPECT_EQ(engine.GetOPCNode("Счётчик." + (*cat)[14].Name, -1), nullptr);  // not polled by that meter
  EXPECT_EQ(engine.GetOPCNode("SET4TM2", 2800)->NodeType, 0);
  ValueStore::Reader r(t.store);
  EXPECT_EQ(r.Indent(3 * 1400 + 1).vtDataType, kVtBool);
  EXPECT_EQ(r.Indent(3 * 1400 + 3).vtDataType, kVtBool);  // an empty phone number has no leaf but a type
}

TEST_F(AddressSpaceTest, ModemStatusItemsFollowTheFourProgramWideItems) {
  ASSERT_TRUE(t.GsmModems.Add({}));
  ASSERT_TRUE(t.GsmModems.Add({}));
  std::string status = "Готов";
  hooks.modemName = [](int m) { return "GSM" + std::to_string(m); };
  hooks.modemStatus = [&](int m) { return m == 2 ? status : std::string("Нет связи"); };
  Build(false);
  sOPCNode& modem = Node("GSM2_stat");
  EXPECT_EQ(modem.Ident, 6u);
  EXPECT_EQ(modem.vtCanonicalDataType, VT_BSTR);
  EXPECT_EQ(ValueStore::Reader(t.store).Indent(6).vtDataType, kVtString);
  EXPECT_TRUE(Read(modem));
  EXPECT_EQ(com::ToUtf8(modem.CurrentValue->bstrVal), "Готов");
  EXPECT_FALSE(Read(modem));
  status = "Вызов";
  EXPECT_TRUE(Read(modem));
  EXPECT_EQ(com::ToUtf8(modem.CurrentValue->bstrVal), "Вызов");
  // Writes only renew the stamp, so the next refresh sends the status again.
  clock.Advance(1s);
  Write(modem, Bool(true), VT_BOOL);
  EXPECT_EQ(modem.LastUpdate, clock.NowLocal());
  EXPECT_EQ(com::ToUtf8(modem.CurrentValue->bstrVal), "Вызов");
}

TEST_F(AddressSpaceTest, WithoutPollGroupsThePhoneGroupsFollowTheMeters) {
  t.Group_Array.clear();
  hooks.phoneGroups = [] { return std::vector<std::string>{"8800"}; };
  Build(false);
  EXPECT_EQ(engine.GetOPCNode("8800_Alarm", -1)->Ident, 3u * 1400 + 1);
}

TEST_F(AddressSpaceTest, ConfiguratorModeShowsNothing) {
  hooks.configuratorMode = true;
  Build(false);
  EXPECT_EQ(engine.NodeCount(), 0u);
}

TEST_F(AddressSpaceTest, AMeterListThatGrewGetsNoDescriptorsBeyondTheStore) {
  Tables bigger;
  bigger.MeterCount = 12;
  bigger.SizeMeterTables(12);
  for (int32_t m = 1; m <= 12; ++m) SetMeter(bigger, m, "m" + std::to_string(m), {13});
  hooks.meterListPath = dir / "SET4TM.cfg";
  ASSERT_TRUE(SaveMeterListFile(hooks.meterListPath, bigger));
  const int32_t size = t.store.Size();
  Build(false);
  EXPECT_EQ(t.store.Size(), size);
  EXPECT_EQ(t.MeterCount, 12);
  sOPCNode& beyond = Node("m12.Alarm");
  space->ReadOPCItem(beyond);
  EXPECT_EQ(beyond.Quality, OPC_QUALITY_BAD);
  EXPECT_FALSE(Read(beyond));
}

// The first client's build reads the meter list again while the web pages read it: a page reads
// under the list's lock and never finds the list empty on the way (a data race under the thread
// sanitizer otherwise).
TEST_F(AddressSpaceTest, ThePagesNeverSeeTheMeterListEmptiedByTheBuild) {
  hooks.meterListPath = dir / "SET4TM.cfg";
  ASSERT_TRUE(SaveMeterListFile(hooks.meterListPath, t));
  std::atomic<bool> built{false};
  std::atomic<int> emptySeen{0}, reads{0};
  std::thread page([&] {
    while (!built.load() || reads.load() == 0) {
      auto list = t.ReadList();
      if (t.MeterCount == 0) ++emptySeen;
      ++reads;
    }
  });
  Build(false);
  built = true;
  page.join();
  EXPECT_EQ(emptySeen.load(), 0);
  EXPECT_EQ(t.MeterCount, 2);
}

TEST_F(AddressSpaceTest, NumericItemsChangeOnValueOrQualityBooleansOnValueOnly) {
  Build(false);
  auto cat = t.catalogue.Get();
  sOPCNode& p = Node("Счётчик." + (*cat)[13].Name);
  sOPCNode& alarm = Node("Счётчик.Alarm");
  Store(1413, 230.5);
  Store(1400, 0);
  EXPECT_TRUE(Read(p));
  EXPECT_EQ(p.CurrentValue->dblVal, 230.5);
  EXPECT_EQ(p.Quality, OPC_QUALITY_GOOD);
  EXPECT_TRUE(Read(alarm));
  EXPECT_EQ(alarm.CurrentValue->vt, VT_BOOL);
  EXPECT_FALSE(Read(p));
  EXPECT_FALSE(Read(alarm));
  Store(1413, 230.50001);  // below the change threshold
  EXPECT_FALSE(Read(p));
  Store(1413, 231);
  EXPECT_TRUE(Read(p));
  Store(1413, 231, kQualityNoAnswer);
  Store(1400, 0, kQualityNoAnswer);
  EXPECT_TRUE(Read(p));
  EXPECT_EQ(p.Quality, OPC_QUALITY_BAD);
  EXPECT_FALSE(Read(alarm));
  Store(1400, 1, kQualityNoAnswer);
  EXPECT_TRUE(Read(alarm));
  EXPECT_EQ(alarm.CurrentValue->boolVal, VARIANT_TRUE);
}

TEST_F(AddressSpaceTest, LifebitAndTimeOfLastPollAreStampedAtEveryRead) {
  Build(false);
  auto cat = t.catalogue.Get();
  sOPCNode& life = Node("lifebit");
  sOPCNode& last = Node("Счётчик.Date_Last_opros");
  Store(1400 + cat->Date_Last_opros, 46000.5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Read(life, 1000ms));
    EXPECT_EQ(life.CurrentValue->vt, VT_INT);
    EXPECT_EQ(life.CurrentValue->intVal, DecodeDateTime(clock.NowLocal()).second);
    EXPECT_TRUE(Read(last));
    EXPECT_EQ(last.CurrentValue->vt, VT_DATE);
    EXPECT_EQ(last.CurrentValue->date, 46000.5);
  }
}

TEST_F(AddressSpaceTest, ProgramWideItemsChangeOnlyWithTheirValue) {
  Build();
  sOPCNode& time = Node("TimeFixPar");
  sOPCNode& ban = Node("ZapretFixPar");
  EXPECT_TRUE(Read(time));
  EXPECT_EQ(time.CurrentValue->date, 46000.25);
  EXPECT_FALSE(Read(time));
  EXPECT_TRUE(Read(ban));
  EXPECT_FALSE(Read(ban));
  polling->ZapretFixPar = true;
  EXPECT_TRUE(Read(ban));
  EXPECT_EQ(ban.CurrentValue->boolVal, VARIANT_TRUE);
}

TEST_F(AddressSpaceTest, DailyRegisterIsStampedWithItsCaptureTime) {
  t.settings.Eday_opros_one_raz = true;
  Build(false);
  auto cat = t.catalogue.Get();
  sOPCNode& day = Node("Счётчик." + (*cat)[210].Name);
  TEdayCapture& cap = t.SET4TM_Array[1].Eday_before[210];
  const TDateTime captured = EncodeDateTime({2026, 3, 2, 0, 5, 10, 0});
  cap.CaptureTime = captured;
  cap.Value = 1234.5;
  Store(1610, 999);  // what the last poll left in the store
  EXPECT_TRUE(Read(day));
  EXPECT_EQ(day.LastUpdate, captured);
  EXPECT_EQ(day.CurrentValue->dblVal, 1234.5);
  EXPECT_EQ(ValueStore::Reader(t.store).Value(1610), 1234.5);
  EXPECT_FALSE(Read(day, 3600s));
  // The next day's capture, taken after midnight.
  clock.Advance(14h);
  cap.CaptureTime = EncodeDateTime({2026, 3, 3, 0, 5, 3, 0});
  cap.Value = 1300;
  EXPECT_TRUE(Read(day));
  EXPECT_EQ(day.LastUpdate, cap.CaptureTime);
  EXPECT_EQ(day.CurrentValue->dblVal, 1300);
}

TEST_F(AddressSpaceTest, OprosDevWritesSwitchTheMetersPolling) {
  Build();
  auto cat = t.catalogue.Get();
  sOPCNode& dev = Node("Счётчик.Opros_DEV");
  const int32_t item = 1400 + cat->Opros_DEV;
  const TSET4TM& global = t.SET4TM_Array[1];
  TOpros_device* th = polling->Thread(global.Nomer_Thread_);
  ASSERT_NE(th, nullptr);
  TSET4TM& copy = th->Meter(global.NomerPC_in_thread);
  t.settings.Save_Obmen_v_File = true;

  Write(dev, I4(0), VT_I4);
  EXPECT_FALSE(copy.Must_Opros_Data.load());
  EXPECT_TRUE(copy.Zapret_opros_from_OPC.load());
  Store(item, 0);
  Write(dev, Bool(true), VT_BOOL);
  EXPECT_EQ(ValueStore::Reader(t.store).Value(item), 1.0);
  EXPECT_TRUE(copy.Must_Opros_Data.load());
  EXPECT_FALSE(copy.Zapret_opros_from_OPC.load());
  EXPECT_TRUE(th->Must_opros_thread.load());
  EXPECT_EQ(dev.CurrentValue->boolVal, VARIANT_TRUE);
  Write(dev, I4(-1), VT_I4);  // -1 allows too
  EXPECT_TRUE(copy.Must_Opros_Data.load());
  Write(dev, I4(2), VT_I4);
  EXPECT_FALSE(copy.Must_Opros_Data.load());
  const auto log = platform::ReadWholeFile(dir / "Thread_OPC.txt");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(" Write " + std::to_string(item) + " val="), std::string::npos);
  EXPECT_NE(log->find(Utf8ToCp1251(" Запретить опрос Счётчик")), std::string::npos);

  // A meter polled on request only keeps its own switch.
  copy.Zapret_Avto_Opros = true;
  copy.Zapret_opros_from_OPC = false;
  Write(dev, I4(0), VT_I4);
  EXPECT_FALSE(copy.Zapret_opros_from_OPC.load());
}

TEST_F(AddressSpaceTest, OprosDevWriteWhilePollingIsStoppedTouchesNoThread) {
  Build();
  auto cat = t.catalogue.Get();
  polling->StopPolling();
  Store(1400 + cat->Opros_DEV, 0);
  Write(Node("Счётчик.Opros_DEV"), Bool(true), VT_BOOL);
  EXPECT_EQ(ValueStore::Reader(t.store).Value(1400 + cat->Opros_DEV), 0);
  EXPECT_EQ(Node("Счётчик.Opros_DEV").CurrentValue->boolVal, VARIANT_TRUE);
}

TEST_F(AddressSpaceTest, PollGroupWritesStartAndStopTheGroup) {
  Build();
  sOPCNode& group = Node("G1_opros");
  const TSET4TM& global = t.SET4TM_Array[1];
  TOpros_device* th = polling->Thread(global.Nomer_Thread_);
  ASSERT_NE(th, nullptr);
  TSET4TM& copy = th->Meter(global.NomerPC_in_thread);
  copy.Must_Opros_Data = false;

  Write(Node("ZapretFixPar"), Bool(true), VT_BOOL);
  EXPECT_FALSE(t.Group_Array[1].Must_opros.load());
  EXPECT_TRUE(polling->ZapretFixPar.load());

  Write(group, I4(1), VT_I4);
  EXPECT_TRUE(t.Group_Array[1].Must_opros.load());
  EXPECT_TRUE(copy.Must_Opros_Data.load());
  EXPECT_EQ(ValueStore::Reader(t.store).Value(3 * 1400 + 1), 1.0);
  EXPECT_EQ(group.Quality, OPC_QUALITY_GOOD);
  Write(group, I4(0), VT_I4);
  EXPECT_FALSE(copy.Must_Opros_Data.load());
  EXPECT_TRUE(th->Must_End_Opros.load());
}

TEST_F(AddressSpaceTest, LatchCommandRunsWhateverIsWrittenAndReadsFalseAgain) {
  Build();
  sOPCNode& cmd = Node("Command_To_FixPar");
  Write(cmd, Bool(false), VT_BOOL);
  Write(cmd, Bool(true), VT_BOOL);
  EXPECT_EQ(latches, 2);
  EXPECT_EQ(cmd.CurrentValue->boolVal, VARIANT_TRUE);
  EXPECT_TRUE(Read(cmd));
  EXPECT_EQ(cmd.CurrentValue->boolVal, VARIANT_FALSE);
}

TEST_F(AddressSpaceTest, ClientsGetTheLifebitAndTimeOfLastPollInEveryCallbackOtherItemsOnChange) {
  Build(false);
  auto cat = t.catalogue.Get();
  engine.Start();
  auto server = com::ComObject<IOPCServer>::Make<sOPCDataAccess>(engine);
  com::ComPtr<IOPCItemMgt> group;
  OPCHANDLE hg = 0;
  DWORD rate = 0;
  ASSERT_EQ(server->AddGroup(OLESTR("g"), TRUE, 1000, 1, nullptr, nullptr, 0, &hg, &rate, IID_IOPCItemMgt,
                             reinterpret_cast<LPUNKNOWN*>(group.Put())),
            S_OK);
  std::vector<com::ComString> ids = {OLESTR("lifebit"), com::FromUtf8("Счётчик.Date_Last_opros"),
                                     com::FromUtf8("Счётчик." + (*cat)[13].Name)};
  OPCITEMDEF defs[3] = {};
  for (int i = 0; i < 3; ++i) {
    defs[i].szItemID = ids[static_cast<size_t>(i)].data();
    defs[i].bActive = TRUE;
    defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
  }
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  ASSERT_EQ(group->AddItems(3, defs, &results, &errors), S_OK);
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
  auto sink = com::ComObject<IOPCDataCallback>::Make<testing::RecordingSink>();
  com::ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  group.As<IConnectionPointContainer>()->FindConnectionPoint(IID_IOPCDataCallback, point.Put());
  ASSERT_EQ(point->Advise(sink->Identity(), &cookie), S_OK);
  Store(1413, 5);
  for (int i = 0; i < 5 * 20; ++i) {
    clock.Advance(50ms);
    engine.TickGroups();
  }
  ASSERT_GE(sink->calls.size(), 4u);
  EXPECT_EQ(sink->calls[0].handles.size(), 3u);
  for (size_t c = 1; c < sink->calls.size(); ++c) {
    const auto& call = sink->calls[c];
    ASSERT_EQ(call.handles, (std::vector<OPCHANDLE>{1, 2}));  // the parameter did not change
    ASSERT_EQ(call.values[0]->vt, VT_INT);
    EXPECT_GE(call.values[0]->intVal, 0);
    EXPECT_LE(call.values[0]->intVal, 59);
  }
  point->Unadvise(cookie);
}

}  // namespace
}  // namespace orv::opcda

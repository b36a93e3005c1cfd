/*
 * Groups the meter table into lines, gives each line a polling thread with its own copies of its
 * meters, and steers those threads while they run. StartPolling prepares the store and tables,
 * builds the threads and publishes them; StopPolling takes them back, joins them and closes the
 * channels they shared. In between, the main tick and the outside requests set flags in the
 * threads' meter copies, reaching them by the thread number and place written into the table at
 * the start. The thread table is guarded by threadsMu_, which is recursive because these methods
 * call one another with it held.
 */
#include "core/polling/polling.h"

#include <stdexcept>

#include "core/channels/tcp_client_mode.h"
#include "core/channels/transparent_channels.h"
#include "core/meter_files.h"
#include "core/polling/poll_thread.h"
#include "core/polling/value_files.h"

namespace orv {

namespace {

// A meter in TCP client mode is matched by its TCP port alone. For the others the port text
// decides, and the TCP port counts only when the meter's RTU_TCP is 1: two meters on "COM3" with
// RTU_TCP 0 share a line even if their PortTCP differ.
bool MatchesLine(const LinePlan& line, const TSET4TM& m) {
  if (m.tcp_client_mode_c) return line.tcpClientMode && line.PortTCP == m.PortTCP;
  // A line in TCP client mode is reached through its listener only, never by port name.
  if (line.tcpClientMode) return false;
  return line.Port == m.Port && (m.RTU_TCP != 1 || line.PortTCP == m.PortTCP);
}

}  // namespace

std::vector<LinePlan> DistributeMeters(const Tables& tables) {
  std::vector<LinePlan> lines;
  // Meters are numbered from 1 and entry 0 is not used, so the last valid number is the size less
  // one. An empty array gives -1 and the loop does not run.
  const int32_t n = std::min<int32_t>(tables.MeterCount, static_cast<int32_t>(tables.SET4TM_Array.size()) - 1);
  for (int32_t i = 1; i <= n; ++i) {
    const TSET4TM& m = tables.SET4TM_Array[static_cast<size_t>(i)];
    LinePlan* match = nullptr;
    for (LinePlan& line : lines)
      if (MatchesLine(line, m)) match = &line;  // the last one that matches
    if (!match) {
      // push_back may move the plans in memory, so the pointer is taken from back() afterwards and
      // is not kept beyond this meter.
      lines.push_back({m.Port, m.PortTCP, m.RTU_TCP, m.tcp_client_mode_c, {}});
      match = &lines.back();
    }
    // Every plan gets a meter in the pass that creates it, which is why StartPolling and
    // ConnectMainSide may call meters.front() unchecked.
    match->meters.push_back(i);
  }
  return lines;
}

// A missing clock, publisher or reserve link is replaced by a default here, so the accessors can
// dereference the pointers without a check. Two of the defaults are members of the engine itself,
// so host_ must not outlive it or be copied to another engine.
PollingEngine::PollingEngine(Tables& tables, PollingHost host) : tables_(tables), host_(std::move(host)) {
  if (!host_.dispatcher) throw std::invalid_argument("polling needs a value dispatcher");
  if (!host_.clock) host_.clock = &SystemClock::Instance();
  if (!host_.ua) host_.ua = &noUa_;
  if (!host_.reserve) host_.reserve = &noReserve_;
  programStartMs_ = host_.clock->MonotonicMs();
}

PollingEngine::~PollingEngine() { StopPolling(); }

TOpros_device* PollingEngine::Thread(int32_t n) {
  // The lock covers the lookup only; the pointer returned is used after it unless the caller holds
  // the lock too.
  std::lock_guard lock(threadsMu_);
  if (n < 1 || n > static_cast<int32_t>(threads_.size())) return nullptr;
  return threads_[static_cast<size_t>(n - 1)].get();
}

void PollingEngine::SetInitialQualities() {
  ValueStore::Writer w(tables_.store);
  const int32_t groups = tables_.PollGroupCount();
  const int32_t firstGroup = ItemNumbers::Group(tables_.MeterCount, 1);
  // The phone group items follow the poll group items directly: with 3 poll groups and 2 phone
  // groups the five items from firstGroup on start as good.
  const int32_t lastGood = firstGroup + groups + tables_.PhoneGroupCount - 1;
  // Items without a slot read as "no value yet" already.
  w.ForEachItem([&](int32_t item) {
    if (item < 1) return;
    const bool good = item % kParamsPerMeter == 0 || (item >= firstGroup && item <= lastGood);
    w.SetQuality(item, good ? kQualityGood : kQualityNoValueYet);
  });
}

std::string PollingEngine::StartPolling() {
  StopPolling();
  const std::vector<LinePlan> plan = DistributeMeters(tables_);
  // Both limits are checked before the tables are touched, so a refusal changes nothing in them;
  // polling that ran before has already been stopped, though.
  if (plan.size() > static_cast<size_t>(kMaxPollThreads))
    return "Слишком много линий опроса: " + std::to_string(plan.size()) + " (не больше " +
           std::to_string(kMaxPollThreads) + ")";
  for (const LinePlan& line : plan)
    if (line.meters.size() > static_cast<size_t>(kMaxMetersPerLine))
      return "Слишком много счётчиков на линии " + line.Port + ": " + std::to_string(line.meters.size()) +
             " (не больше " + std::to_string(kMaxMetersPerLine) + ")";

  // The store must have its size before the initial qualities are set and the items are tied to
  // their threads below.
  tables_.SizeStoreForPolling();
  if (tables_.settings.Eday_opros_one_raz) LoadDailyEnergyFile(host_.dataDir / "E.val", tables_);
  if (tables_.settings.Group_Read_P_I_U)
    tables_.catalogue.Rebuild({tables_.settings.Group_Read_P_I_U, tables_.settings.P_S_Q_kVt});
  for (int32_t m = 1; m <= tables_.MeterCount; ++m) tables_.DescribeMeterItems(m);
  tables_.GroupPhones();
  SetInitialQualities();
  // The changed timeout stays in the settings: 39 becomes 41, while 40 is left as it is.
  if (!tables_.TransparentChannels.empty() && tables_.settings.Timeout_Merc230 < 40)
    tables_.settings.Timeout_Merc230 = 41;
  if (host_.host == Host::WindowsProgram) host_.reserve->Start();

  // Before the threads take their copies: every writer of a meter's files names them by its stem.
  for (const std::string& line : AssignMeterFileStems(tables_.SET4TM_Array, tables_.MeterCount))
    if (host_.logProblem) host_.logProblem(line);

  const int32_t n = tables_.MeterCount;
  const int32_t g = tables_.PollGroupCount();
  // The threads are built in a local list and published under the lock once complete, so Thread
  // and the main tick find either no threads or all of them.
  std::vector<std::unique_ptr<TOpros_device>> made;
  for (const LinePlan& line : plan) {
    // Thread numbers start at 1 and follow the list order; Thread relies on number n lying at
    // index n - 1.
    auto th = std::make_unique<TOpros_device>(*this, static_cast<int32_t>(made.size()) + 1);
    th->Port = line.Port;
    th->Port_TCP_Thread = line.PortTCP;
    th->Kol_SET4TM_temp = n;
    th->Kol_params_SET4TM_temp = kParamsPerMeter;
    th->kol_Group_oprosa_temp = g;
    th->RTU_TCP_tcp_cl_mode = line.tcpClientMode;
    const TSET4TM& first = tables_.SET4TM_Array[static_cast<size_t>(line.meters.front())];
    th->RTU_TCP_Thread = first.RTU_TCP;
    // For a line with RTU_TCP set, the port text of its first meter serves as the host to connect
    // to.
    if (first.RTU_TCP != 0 && !first.Port.empty()) {
      th->Host_Thread = first.Port;
      th->Port_Thread = first.PortTCP;
    }
    for (int32_t mi : line.meters) {
      TSET4TM& meter = tables_.SET4TM_Array[static_cast<size_t>(mi)];
      meter.FitPollList();  // polling threads read the poll list of the table's record
      // The thread works on this copy, so a later change to the table's record does not reach it;
      // whoever changes a flag during polling must set it in the copy as well. NomerPC is the
      // number in the table, NomerPC_in_thread the place on the line: if meters 1 and 3 share the
      // first line, meter 3 has place 2 there.
      TSET4TM copy = meter;
      copy.Profil1_HDA_from_user_name_file.clear();
      copy.NomerPC = mi;
      const int32_t place = th->AddMeter(copy, tables_.Telephones.at(static_cast<size_t>(mi)));
      th->Meter(place).NomerPC_in_thread = place;
      meter.Nomer_Thread_ = th->Number_of_Thread;
      meter.NomerPC_in_thread = place;
      meter.NomerPC = mi;
      // One meter without the ban is enough to make the whole line poll automatically.
      if (!meter.Zapret_Avto_Opros) th->Opros_avtomat = true;
      ValueStore::ShapeEditor ed(tables_.store);
      for (int32_t p = 1; p < kParamsPerMeter; ++p) {
        if (!ed.Has(ItemNumbers::Meter(mi, p))) continue;
        TIndent& d = ed.Indent(ItemNumbers::Meter(mi, p));
        d.Nomer_Th = th->Number_of_Thread;
        d.NomerPC_in_thread = place;
      }
    }
    // The shared buffers are attached before the thread starts, and all lines are registered
    // before the transparent channels are opened below.
    ConnectMainSide(*th, line);
    made.push_back(std::move(th));
  }
  if (host_.transparent) host_.transparent->Open(tables_.TransparentChannels);

  {
    std::lock_guard lock(threadsMu_);
    threads_ = std::move(made);
    threadCount_ = static_cast<int32_t>(threads_.size());
  }
  if (host_.startThreads)
    for (auto& th : threads_) th->Start();
  pollingActive_ = true;
  if (host_.startOpcUaServer) host_.startOpcUaServer(tables_);
  // Set last, when the threads are published and the OPC UA server has been started.
  threadsReady_ = true;
  return {};
}

// May be called when nothing runs, as StartPolling and the destructor do; the loops then have
// nothing to do.
void PollingEngine::StopPolling() {
  pollingActive_ = false;
  std::vector<std::unique_ptr<TOpros_device>> ending;
  {
    // Held for the swap only: from here Thread returns nullptr, and the joins below do not block
    // others who need the lock.
    std::lock_guard lock(threadsMu_);
    ending.swap(threads_);
    threadCount_ = 0;
  }
  // Every line is asked first, so they all end together: each leaves within the exchange it is
  // in (its loops look at the request, and nothing goes out after it), and no hand-over waits
  // for the caller meanwhile.
  for (auto& th : ending) th->RequestStop();
  host_.dispatcher->Wake();
  // A client's write reaches into the threads' meter copies from the OPC UA server's thread:
  // the server ends before any thread goes away.
  if (!ending.empty() && host_.stopOpcUaServer) host_.stopOpcUaServer(tables_);
  // Joined before anything else may open the ports again, the value files are written or the
  // tables go away: this waits for one exchange at most, never for the work still due.
  for (auto& th : ending) th->Join();
  const bool wasRunning = !ending.empty();
  ending.clear();
  // Closed only after the joins, when no polling thread uses the shared buffers any more.
  if (host_.transparent) {
    host_.transparent->Close();
    host_.transparent->ClearLines();
  }
  if (host_.clientMode) host_.clientMode->Close();
  threadsReady_ = false;
  if (!wasRunning) return;
  if (host_.host == Host::WindowsProgram) host_.reserve->Stop();
}

// The line's hand-overs with the main thread's listeners: its transparent channel by the line's
// poll port text, and in TCP client mode the listener on its port.
void PollingEngine::ConnectMainSide(TOpros_device& th, const LinePlan& line) {
  if (host_.transparent) {
    th.transparentSlot = std::make_shared<TransparentSlot>();
    host_.transparent->AddLine(th.Number_of_Thread, PollPortName(tables_.SET4TM_Array[static_cast<size_t>(line.meters.front())]),
                               th.transparentSlot);
  }
  // The range is checked before the cast, which would otherwise wrap: 70000 would become port
  // 4464. A line outside it gets no buffers and no listener.
  if (line.tcpClientMode && host_.clientMode && line.PortTCP >= 0 && line.PortTCP <= 65535) {
    th.clientModeBuffers = std::make_shared<TcpClientModeBuffers>();
    host_.clientMode->Create(th.Number_of_Thread, static_cast<uint16_t>(line.PortTCP), th.clientModeBuffers);
  }
}

void PollingEngine::SaveValueFiles() {
  SaveValuesFile(host_.dataDir / "SET4TM.val", tables_);
  if (tables_.settings.Eday_opros_one_raz) SaveDailyEnergyFile(host_.dataDir / "E.val", tables_);
}

void PollingEngine::ProcessMainTick() {
  host_.dispatcher->Run(
      [&] {
        std::lock_guard lock(threadsMu_);
        // One reading of the clock serves the whole tick, so its checks cannot disagree when a
        // second or minute turns over midway.
        const TDateTime now = clock().NowLocal();
        const CivilDateTime c = DecodeDateTime(now);
        if (c.minute % 2 == 0 && c.second == 0) SaveValueFiles();
        // True throughout the minute, so a late tick still marks registers 205 to 240, and each
        // further tick in it marks them again.
        if (c.hour == 0 && c.minute == 5) {
          for (auto& th : threads_)
            for (int32_t i = 1; i <= th->Kol_Devices_In_Thread; ++i)
              for (int r = 205; r <= 240; ++r) th->Meter(i).Eday_before[static_cast<size_t>(r)].Due = true;
        }
        try {
          RunGroups(now);
        } catch (...) {
          // a fault in the group walk ends it for this tick only
        }
        if (host_.host == Host::WindowsProgram) {
          try {
            host_.reserve->SendPending();
          } catch (...) {
          }
        }
        if (host_.ua->Active()) host_.ua->PushLifebit(c.second);
      },
      nullptr);
}

void PollingEngine::RunGroups(TDateTime now) {
  const CivilDateTime c = DecodeDateTime(now);
  const std::string hhnn = FormatTimeHm(now);
  auto setItem = [&](int32_t item, double v) {
    ValueStore::Writer w(tables_.store);
    if (!w.Contains(item)) return;
    w.SetValue(item, v);
    w.SetQuality(item, kQualityGood);
  };
  // A running group is finished before its start times are looked at, so a start in this tick is
  // not ended by the same tick.
  for (int32_t g = 1; g <= tables_.PollGroupCount(); ++g) {
    TGroup_oprosa& grp = tables_.Group_Array[static_cast<size_t>(g)];
    if (grp.Must_opros) {
      bool running = false;
      for (size_t k = 0; k < grp.DEVs_Nums.size() && k < grp.Thread_Nums.size(); ++k) {
        const int32_t m = grp.DEVs_Nums[k];
        TOpros_device* th = Thread(grp.Thread_Nums[k]);
        // A member whose thread or meter cannot be found counts as done, so it cannot keep the
        // group running. A name that matched no meter leaves number 0 in a new entry and ends up
        // here.
        if (!th || m < 1 || m >= static_cast<int32_t>(tables_.SET4TM_Array.size())) continue;
        const int32_t place = tables_.SET4TM_Array[static_cast<size_t>(m)].NomerPC_in_thread;
        if (place < 1 || place > th->Kol_Devices_In_Thread) continue;
        if (th->Meter(place).Must_Opros_Data) running = true;
      }
      if (!running) {
        {
          ValueStore::Writer w(tables_.store);
          const int32_t item = ItemNumbers::Group(tables_.MeterCount, g);
          if (w.Contains(item)) w.SetValue(item, 0.0);
        }
        grp.Must_opros = false;
        setItem(grp.Nom_OPC_Perem, 0.0);
      }
    }
    // The ten-second window lets a late tick still catch the start time; every tick inside it that
    // matches repeats the start. Item 0 is passed because no client item asked for this poll.
    if (c.second < 10) {
      for (const std::string& t : grp.Times) {
        if (t != hhnn) continue;
        setItem(ItemNumbers::Group(tables_.MeterCount, g), 1.0);
        StartGroupPoll(g, 0);
      }
    }
  }
}

void PollingEngine::StartGroupPoll(int32_t g, int32_t item) { WalkGroup(g, item, true); }

// Stopping walks the members as starting does, but takes back their requests; the group stays
// running, so the next main tick finishes it and resets its items.
void PollingEngine::StopGroupPoll(int32_t g, int32_t item) { WalkGroup(g, item, false); }

void PollingEngine::WalkGroup(int32_t g, int32_t item, bool start) {
  std::lock_guard lock(threadsMu_);
  if (g < 1 || g > tables_.PollGroupCount()) return;
  TGroup_oprosa& grp = tables_.Group_Array[static_cast<size_t>(g)];
  grp.Must_opros = true;
  grp.DEVs_Nums.resize(grp.DEVs.size());
  grp.Thread_Nums.resize(grp.DEVs.size());
  auto cat = tables_.catalogue.Get();
  for (size_t k = 0; k < grp.DEVs.size(); ++k) {
    // The walk goes on after a match: meters sharing a name are all handled, and the entry keeps
    // the number of the last one.
    for (int32_t m = 1; m <= tables_.MeterCount; ++m) {
      TSET4TM& meter = tables_.SET4TM_Array[static_cast<size_t>(m)];
      if (meter.Name != grp.DEVs[k]) continue;
      meter.Must_Opros_Data = true;
      grp.DEVs_Nums[k] = m;
      grp.Thread_Nums[k] = meter.Nomer_Thread_;
      if (TOpros_device* th = Thread(meter.Nomer_Thread_)) {
        if (meter.NomerPC_in_thread >= 1 && meter.NomerPC_in_thread <= th->Kol_Devices_In_Thread)
          th->Meter(meter.NomerPC_in_thread).Must_Opros_Data = start;
        // A start also withdraws an earlier request to end, while a stop leaves Must_opros_thread
        // as it was.
        if (start) th->Must_opros_thread = true;
        th->Must_End_Opros = !start;
      }
      ValueStore::Writer w(tables_.store);
      const int32_t dev = ItemNumbers::Meter(m, cat->Opros_DEV);
      if (w.Contains(dev)) w.SetValue(dev, start ? 1.0 : 0.0);
    }
  }
  // Remembered so that RunGroups can reset the requesting item to 0 when the group is done.
  grp.Nom_OPC_Perem = item;
}

void PollingEngine::SetTelecontrolCommand(int32_t thread, int32_t channel, int32_t value, uint8_t flag) {
  std::lock_guard lock(threadsMu_);
  TOpros_device* th = Thread(thread);
  // Channels run from 0 to 4; a command for another channel or an unknown thread is dropped
  // without notice.
  if (!th || channel < 0 || channel > 4) return;
  th->TU[static_cast<size_t>(channel)].flag = flag;
  th->TU[static_cast<size_t>(channel)].value = value;
}

void PollingEngine::SetPollingForbidden(int32_t m, bool forbidden) {
  std::lock_guard lock(threadsMu_);
  if (m < 1 || m > tables_.MeterCount) return;
  TSET4TM& meter = tables_.SET4TM_Array[static_cast<size_t>(m)];
  // Kept in the table's record as well as in the thread's copy, so the ban also holds for the
  // copies made at the next start.
  meter.Zapret_opros_from_OPC = forbidden;
  if (TOpros_device* th = Thread(meter.Nomer_Thread_))
    if (meter.NomerPC_in_thread >= 1 && meter.NomerPC_in_thread <= th->Kol_Devices_In_Thread)
      th->Meter(meter.NomerPC_in_thread).Zapret_opros_from_OPC = forbidden;
}

// Only raises a flag on each line and returns without waiting for any reading.
void PollingEngine::PQ_Begin() {
  std::lock_guard lock(threadsMu_);
  for (auto& th : threads_) th->Zach_PQ = true;
}

void PollingEngine::Timer_PQ_avgTimer() {
  const Settings& st = tables_.settings;
  // The check for a positive interval also protects the division below from zero.
  if (!st.Calc_PQ_avg || st.Time_Integr_PQ_avg <= 0) return;
  const CivilDateTime c = DecodeDateTime(clock().NowLocal());
  // The marks follow the clock's minutes, not the time since the last mark: 30 gives minutes 0 and
  // 30, while 7 gives 0, 7 and so on to 56, then 0 again four minutes later. If no call falls in
  // second 0, that mark is missed.
  if (c.minute % st.Time_Integr_PQ_avg == 0 && c.second == 0) PQ_Begin();
}

}  // namespace orv

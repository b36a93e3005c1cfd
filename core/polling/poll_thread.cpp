#include "core/polling/poll_thread.h"

#include <algorithm>
#include <chrono>

#include "core/polling/polling.h"
#include "core/polling/value_update.h"
#ifdef ORV_HAVE_SERIAL_PORT
#include "platform/serial/serial_port.h"
#endif

namespace orv {

namespace {

constexpr int32_t kLatchedPowerEntry = 683;
constexpr uint16_t kMaxCycle = 64999;

// A catalogue parameter's request bytes after the parameter byte; month-dependent entries
// take the current month in their first byte.
std::string ParameterBytes(const TSET4TMParams& e, int32_t p, int month) {
  std::string bytes = e.Parametry;
  if (e.Maximum_PQ && bytes.size() > 1) {
    bytes[0] = static_cast<char>(month + 16);
  } else if (p >= 1313 && p <= 1348 && !bytes.empty()) {
    bytes[0] = static_cast<char>(month);
  }
  return bytes;
}

}  // namespace

int32_t ThreadState::AddMeter(const TSET4TM& meter, const TNomerTelefona& phone) {
  if (SET4_Thread.empty()) {
    SET4_Thread.resize(1);
    NomerTelefona_Thread.resize(1);
    Tek_Cicle_opros.resize(1);
  }
  SET4_Thread.push_back(meter);
  NomerTelefona_Thread.push_back(phone);
  Tek_Cicle_opros.push_back(0);
  return ++Kol_Devices_In_Thread;
}

TOpros_device::TOpros_device(PollingEngine& engine, int32_t number) : engine_(engine) {
  Number_of_Thread = number;
}

TOpros_device::~TOpros_device() {
  RequestStop();
  Join();
}

void TOpros_device::Start() {
  engine_.ThreadStarts();
  try {
    thread_ = std::thread([this] {
      Execute();
      engine_.ThreadEnds();
    });
  } catch (...) {
    engine_.ThreadEnds();
    throw;
  }
}

void TOpros_device::RequestStop() {
  stop_.store(true);
  if (auto* sys = dynamic_cast<SystemClock*>(&engine_.clock())) sys->Notify();
}

void TOpros_device::Join() {
  if (thread_.joinable()) thread_.join();
}

bool TOpros_device::Sleep(int ms) {
  if (stop_.load()) return false;
  return !engine_.clock().SleepFor(std::chrono::milliseconds(ms), &stop_);
}

void TOpros_device::Log(std::string_view text) {
  if (log_ && log_->Enabled()) log_->Line(text);
}

int TOpros_device::Povtor() const { return engine_.tables().settings.Povtor_Zapros; }

bool TOpros_device::OpenAndSetup() {
  if (!transport_) return false;
  ComPortIsOpen = transport_->Open();
  return ComPortIsOpen && SetupForCurrent();
}

bool TOpros_device::SetupForCurrent() {
  TSET4TM& m = Current();
  const bool ok = transport_->Setup(m, Timeout_Profil);
  // On TCP lines the converter hands frames over whole: no gap between frames to wait for.
  if (exchange_ && !RTU_TCP_tcp_cl_mode && RTU_TCP_Thread != 1) exchange_->SetLineSpeed(m.skorost);
  setupRefused_.resize(static_cast<size_t>(Kol_Devices_In_Thread) + 1);
  uint8_t& refused = setupRefused_[static_cast<size_t>(Tekush_Nomer)];
  if (ok || refused) {
    refused = ok ? 0 : 1;
    return ok;
  }
  refused = 1;
  if (const auto& log = engine_.host().logProblem)
    log("Линия " + Port + ": порт не принимает настройки счётчика \"" + m.Name + "\" (скорость " +
        std::to_string(m.skorost) + ", чётность \"" + m.parity + "\"), счётчик не опрашивается");
  return false;
}

Bytes TOpros_device::Exchange(const Bytes& frame, const AnswerShape& shape) {
  // Once the thread is asked to end nothing goes out and nothing is waited for, so every loop
  // around an exchange runs out at once (and logs no empty answers meanwhile).
  if (stop_.load()) return {};
  // Always the pair, even when nothing went out: the receive side holds the line's waits and its
  // reconnect rule, so a dead line waits there and comes back by itself.
  return exchange_->Exchange(frame, Current().TypeCRC, shape);
}

Bytes TOpros_device::ReceiveAgain() {
  if (stop_.load() || !exchange_) return {};
  return exchange_->ReceiveFrame(Current().TypeCRC);
}

double TOpros_device::Decode(const Bytes& answer, int32_t p, int mode) {
  auto cat = engine_.tables().catalogue.Get();
  double v = DecodeAnswer(answer, (*cat)[p], Current(), mode, engine_.tables().settings.P_S_Q_kVt, decoder_);
  Alarm = decoder_.Alarm;
  FlagError = decoder_.FlagError;
  for (size_t k = 1; k <= 4; ++k) {
    E_peresch[k] = decoder_.E_peresch[k - 1];
    E_peresch1000[k] = decoder_.E_peresch1000[k - 1];
  }
  sr.assign(answer.begin(), answer.end());
  return v;
}

void TOpros_device::HandOver(int32_t p, int32_t place, double value) {
  if (stop_.load()) return;
  GlobalNomerOfParam = p;
  NomParamInTrArr_Numbers_Of_Params_Which_IN_Opros = place;
  NewValueInThread = value;
  const int32_t tekush = Tekush_Nomer;
  engine_.host().dispatcher->Run(
      [&] {
        UpdateEnv env{engine_.tables(), engine_.clock(), engine_.ua(), engine_.reserve(), engine_.pollingActiveFlag(),
                      engine_.host().grid};
        UpdateValueStore(env, *this, tekush, p, value);
      },
      &stop_);
}

void TOpros_device::ThreadStart() {
  const PollingHost& host = engine_.host();
  const Settings& st = engine_.tables().settings;
  Sleep(100);
  Sleep(100);
  ReserveLink& reserve = engine_.reserve();
  if (reserve.UseReserv()) {
    if (reserve.IsReserveRole()) {
      const int step = std::max(1, reserve.TimeoutReaktivacii()) * 1000;
      Sleep(step);
      while (!stop_.load() && reserve.MainServerWorking()) Sleep(step);
    } else {
      Sleep(4000);
    }
  }
  for (int32_t i = 1; i <= Kol_Devices_In_Thread; ++i) {
    Meter(i).First_opros_profil[1] = true;
    Meter(i).First_opros_profil[2] = true;
  }

  log_ = std::make_unique<ExchangeLog>(host.logDir / ExchangeLog::ThreadLogName(Number_of_Thread), engine_.clock());
  log_->Follow(st.Save_Obmen_v_File);
  timesync_ = std::make_unique<TimesyncLog>(host.logDir / "Timesync.txt", engine_.clock(), engine_.ProgramStartMs());
  TransportContext ctx;
  ctx.clock = host.clock;
  ctx.timings = host.timings;
  ctx.timings.Timeout_Merc230 = st.Timeout_Merc230;
  ctx.log = log_.get();
  ctx.stop = &stop_;
  if (host.makeTransport) {
    transport_ = host.makeTransport(*this, ctx);
  } else if (RTU_TCP_tcp_cl_mode) {
    // Served by the main thread's listener; the service has none, so such a line gets no transport.
    if (clientModeBuffers) transport_ = MakeTcpClientModeTransport(clientModeBuffers, Port_TCP_Thread, ctx);
  } else if (RTU_TCP_Thread == 1) {
    transport_ = MakeTcpTransport(Host_Thread, static_cast<uint16_t>(Port_Thread), ctx);
  } else {
#ifdef ORV_HAVE_SERIAL_PORT
    transport_ = platform::MakeSerialTransport(Port, ctx);
#endif
  }
  LineHooks hooks;
  hooks.stopRequested = [this] { return stop_.load(); };
  hooks.reserveHoldsOff = [this] {
    ReserveLink& r = engine_.reserve();
    return r.UseReserv() && r.IsReserveRole() && r.MainServerWorking();
  };
  if (transparentSlot) {
    hooks.takeTransparentRequest = [slot = transparentSlot] { return slot->TakeRequest(); };
    hooks.transparentAnswer = [slot = transparentSlot](const Bytes& a) { slot->PutAnswer(a); };
    hooks.transparentWindowMs = [slot = transparentSlot] { return slot->WindowMs(); };
  }
  if (const int32_t modem = engine_.tables().GsmModems.FindForPort(Port, Number_of_Thread); modem > 0) {
    gsm_ = std::make_unique<GsmLine>(*this, modem, host.reachModems);
    gsm_->AddHooks(hooks);
  }
  if (transport_) {
    exchange_ = std::make_unique<LineExchange>(*transport_, std::move(hooks));
    if (RTU_TCP_Thread == 1 && !RTU_TCP_tcp_cl_mode) transport_->Open();  // a failure is left to the reconnect rule
  }

  Port_Name = Port;
  if (RTU_TCP_tcp_cl_mode) {
    Port_Name = "tcpclient:" + std::to_string(Port_TCP_Thread);
  } else if (RTU_TCP_Thread == 1) {
    Port_Name = Port + ":" + std::to_string(Port_TCP_Thread);
  }
  Log(" Start Thread " + Port_Name);

  Tekush_Nomer = 1;
  for (int32_t i = 1; i <= Kol_Devices_In_Thread; ++i) {
    TSET4TM& m = Meter(i);
    Tek_Cicle_opros[static_cast<size_t>(i)] = 0;
    for (size_t s = 1; s <= 4; ++s) m.E_z[s].Flag = false;
    for (int r = 205; r <= 240; ++r) m.Eday_before[static_cast<size_t>(r)].Due = true;
    m.First_opros_c = true;
    // The archive and profile readers start their own state afresh.
    if (host.archives) host.archives->ResetMeter(*this, i);
  }

  for (int i = 0; i < 150 && !engine_.ThreadsReady() && !stop_.load(); ++i) Sleep(100);
  if (!Opros_avtomat) All_DEVs_opros_po_zaprosu = true;
  Alarm = false;
  ComPortIsOpen = false;
}

void TOpros_device::Execute() {
  ThreadStart();
  while (!stop_.load()) {
    try {
      Cycle();
    } catch (...) {
      Sleep(100);  // a fault in one cycle must not end the line
    }
  }
  if (transport_) transport_->Close();
  Log(" End Thread " + Port_Name);
}

void TOpros_device::Cycle() {
  if (!Opros_avtomat) All_DEVs_opros_po_zaprosu = true;
  if (gsm_) {
    gsm_->Regroup();
    gsm_->CheckRegistration();
  }
  Tekush_Nomer = 1;
  // Only the opening decides for the whole line: each meter's poll sets the port up for its own
  // settings, so a meter whose settings are refused stops nobody but itself.
  bool portOpen = false;
  try {
    portOpen = ComPortIsOpen = transport_ && transport_->Open();
    // Behind a modem the dialogue comes before any meter: the port takes the first meter's
    // settings for it (speed and read time-out), else a silent modem would block the read.
    if (portOpen && gsm_) SetupForCurrent();
  } catch (...) {
    portOpen = false;
  }
  for (int32_t i = 1; i <= Kol_Devices_In_Thread; ++i)
    if (Meter(i).Must_Opros_Data) Must_opros_thread = true;

  if (Opros_avtomat || Must_opros_thread.load()) {
    if (gsm_ && gsm_->DialsPerGroup()) {
      for (size_t g = 1; g < gsm_->Groups().size() && !stop_.load(); ++g) gsm_->RunGroup(g);
    } else {
      if (gsm_) connect_GSM = gsm_->DialLine();
      if (portOpen) {
        PollMeters();
      } else {
        RaiseLinkAlarmForLine();
      }
      if (Zach_PQ.load()) RunLatchCycle();
      PauseBetweenCycles();
      if (gsm_) Dis_connect_GSM = gsm_->EndSession();
    }
  }
  Must_opros_thread = false;
  if (!Opros_avtomat) Sleep(100);
  ReserveWait();
}

void TOpros_device::PauseBetweenCycles() {
  const int pause = engine_.tables().settings.Interval_oprosa_ch;
  for (int s = 0; s < pause && !stop_.load() && !Must_opros_thread.load(); ++s) Sleep(1000);
}

void TOpros_device::PollMeters() {
  // A cycle cut short by a latch request goes on after the meter it stopped at.
  const int32_t n = Kol_Devices_In_Thread;
  int32_t first = (nextMeter_ >= 1 && nextMeter_ <= n) ? nextMeter_ : 1;
  nextMeter_ = 1;
  for (int32_t step = 0; step < n && !stop_.load(); ++step) {
    const int32_t i = (first - 1 + step) % n + 1;
    if (step > 0 && i == 1 && first != 1) break;  // wrapped: the rest waits for the next cycle
    Sleep(1);
    Tekush_Nomer = i;
    Now_reading_ComPort = true;
    thread_GSM_Alarm = false;
    if (!Meter(i).Zapret_opros_from_OPC) {
      Log(" Start Poling device " + Meter(i).Name);
      try {
        if (ComPortIsOpen) {
          PollMeter();
        } else {
          Sleep(100);
        }
      } catch (...) {
        // one meter's fault ends only its turn
      }
      Log(" End Poling device " + Meter(i).Name);
    }
    Now_reading_ComPort = false;
    if (Zach_PQ.load() && Opros_avtomat && !gsm_) {
      nextMeter_ = i == n ? 1 : i + 1;
      break;
    }
  }
}

// The port did not open: the line's meters are shown as not linked instead of keeping their
// last state.
void TOpros_device::RaiseLinkAlarmForLine() {
  for (int32_t i = 1; i <= Kol_Devices_In_Thread && !stop_.load(); ++i) {
    Sleep(100);
    const TSET4TM& m = Meter(i);
    if (m.Zapret_opros_from_OPC) continue;
    if (m.Zapret_Avto_Opros && !m.Must_Opros_Data) continue;
    Tekush_Nomer = i;
    Alarm = true;
    HandOver(0, 0, 1.0);
  }
}

void TOpros_device::ReserveWait() {
  ReserveLink& reserve = engine_.reserve();
  if (!reserve.UseReserv() || !reserve.IsReserveRole()) return;
  const int step = std::max(1, reserve.TimeoutReaktivacii()) * 1000;
  while (!stop_.load() && reserve.MainServerWorking()) Sleep(step);
  const CivilDateTime now = DecodeDateTime(engine_.clock().NowLocal());
  if (exchange_ && now.second > 52 && now.minute % 3 == 1) {
    while (!stop_.load() && exchange_->ListenLineBusy()) Sleep(5000);
  }
}

std::optional<Bytes> TOpros_device::OpenChannelFor(const TSET4TM& m) {
  if (!m.AutoOpenChan) return std::nullopt;
  if (const auto bytes = ChannelPasswordBytes(m.Password)) return OpenChannelFrame(m.Adress, *bytes, m.TypeCRC);
  // Every read of such a meter may come back "channel not open": the log says why nothing opened it.
  Log(" Канал связи не открывается, запрос открытия канала не послан: " + ChannelPasswordProblem(m.Password) +
      " (счетчик " + m.Name + ")");
  return std::nullopt;
}

void TOpros_device::PollMeter() {
  TSET4TM& m = Current();
  if (m.Zapret_Avto_Opros && !m.Must_Opros_Data) return;
  auto cat = engine_.tables().catalogue.Get();
  const Settings& st = engine_.tables().settings;
  Sleep(1);
  Timeout_Profil = 0;
  HandOver(cat->Opros_DEV, 0, 1.0);

  TypParOproshen.fill(false);
  for (int p = 682; p <= 685; ++p) TypParOproshen[static_cast<size_t>(p)] = true;
  for (int p = 1309; p <= 1312; ++p) TypParOproshen[static_cast<size_t>(p)] = true;
  Alarm = true;
  if (m.AutoCRC) m.TypeCRC = kTypeCrcUnknown;

  if (!OpenAndSetup()) {
    HandOver(0, 0, 1.0);
    // Waits its turn as on a port that does not open, so a line of such meters never runs free.
    Sleep(100);
    return;
  }
  Alarm = false;

  if (m.AutoCRC) {
    m.TypeCRC = kTypeCrcCrc16;
    if (Exchange(LineTestFrame(m.Adress, kTypeCrcXor)).size() > 1) {
      m.TypeCRC = kTypeCrcXor;
    } else {
      Alarm = true;
      if (!Exchange(LineTestFrame(m.Adress, kTypeCrcCrc16)).empty()) Alarm = false;
      HandOver(0, 0, Alarm ? 1.0 : 0.0);
    }
  }

  const int tries = Povtor() + 1;
  const std::optional<Bytes> openChannel = OpenChannelFor(m);
  if (openChannel && tries > 0) {
    for (int t = 1; t <= tries && !stop_.load(); ++t) {
      Bytes answer;
      if (!thread_GSM_Alarm) answer = Exchange(*openChannel, AnswerShape::Status());
      Alarm = answer.empty();
      if (!Alarm) break;
    }
    HandOver(0, 0, Alarm ? 1.0 : 0.0);
  }

  Main_Alarm = Alarm;
  uint16_t& cycle = Tek_Cicle_opros[static_cast<size_t>(Tekush_Nomer)];
  cycle = cycle >= kMaxCycle ? 0 : static_cast<uint16_t>(cycle + 1);
  if (Main_Alarm) cycle = 0;

  // Without a channel step the link alarm follows whether the meter answered anything.
  int exchanges = 0, answered = 0;

  if (!Main_Alarm && m.First_opros_c) {
    Bytes answer = Exchange(VariantFrame(m.Adress, m.TypeCRC), kVariantAnswer);
    ++exchanges;
    if (!answer.empty()) ++answered;
    Decode(answer, 0, kDecodeVariant);
    if (answer.empty()) Alarm = true;
    m.First_opros_c = false;
  }

  const int month = DecodeDateTime(engine_.clock().NowLocal()).month;
  const int32_t count = std::clamp(m.Kol_Params, 0, kMaxPollList);
  for (int32_t k = 1; k <= count && !stop_.load(); ++k) {
    const int32_t n = m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(k)];
    if (n < 1 || n >= kCatalogueSlots) continue;
    int32_t& period = m.Takt_Oprosa[static_cast<size_t>(k)];
    if (period < 1) period = 1;
    if (IsDailyRegister(n) && st.Eday_opros_one_raz && !m.Eday_before[static_cast<size_t>(n)].Due) continue;
    if (!(cycle % period == 0 || cycle == 1)) continue;

    const TSET4TMParams& e = (*cat)[n];
    for (int t = 1; t <= tries && !stop_.load(); ++t) {
      if (TypParOproshen[static_cast<size_t>(n)]) break;
      NomParamInTrArr_Numbers_Of_Params_Which_IN_Opros = k;
      const bool latched = m.ReadZachPar >= 1 && !engine_.ZapretFixPar && e.Can_Be_Zach;
      const uint8_t paramByte = latched ? kParamLatched : e.KodParametra2;
      double value = 0;
      Bytes answer;
      if (!Main_Alarm && e.KodZaprosa1 != kReqNeverSent) {
        answer = Exchange(ParamFrame(m.Adress, e.KodZaprosa1, paramByte, ParameterBytes(e, n, month), m.TypeCRC),
                          AnswerShapeFor(e));
        ++exchanges;
        if (!answer.empty()) ++answered;
      }
      GlobalNomerOfParam = n;
      if (e.KodZaprosa1 == kReqNeverSent) {
        value = m.Ki;
        Alarm = false;
      } else {
        value = Decode(answer, n, kDecodeValue);
        if (answer.empty()) Alarm = true;
      }
      BroadcastLatchIfRequested();
      if (Zach_PQ.load() && !All_DEVs_opros_po_zaprosu) return;
      if (t < tries && Alarm) continue;
      HandOver(n, k, value);
      if (!Alarm && IsDailyRegister(n)) m.Eday_before[static_cast<size_t>(n)].Due = false;
      break;
    }
  }

  // Asked to end: the downloads and the time setting wait for the next start.
  if (stop_.load()) return;
  if (!openChannel && exchanges > 0) HandOver(0, 0, answered == 0 ? 1.0 : 0.0);

  Sleep(2);
  ArchiveHooks* archives = engine_.host().archives;
  if (archives) archives->ReadProfiles(*this);
  SyncMeterTime();
  HandOver(cat->Opros_DEV, 0, 0.0);
  if (!Main_Alarm && archives) {
    if (cycle % 2 == 0 || cycle == 1) archives->ReadArchives(*this);
    if (cycle % 7 == 0 || cycle == 1) archives->ReadLastSlice(*this);
  }
  if (st.Timeout_Merc230 > 1500) Sleep(500);
  HandOver(cat->Date_Last_opros, 0, engine_.clock().NowLocal());
  // Cleared for every meter, so a poll group holding an automatically polled meter finishes.
  m.Must_Opros_Data = false;
}

void TOpros_device::BroadcastLatchIfRequested() {
  // Runs after every parameter: one look at the line's flag, the meters only when it is set.
  if (All_DEVs_opros_po_zaprosu || !LatchRequested.load(std::memory_order_acquire)) return;
  LatchRequested.store(false, std::memory_order_relaxed);
  if (Kol_Devices_In_Thread >= 1 && Meter(1).MustZachPar) {
    Exchange(BroadcastLatchFrame(Current().TypeCRC), AnswerShape::Unused());
    std::this_thread::yield();
  }
  for (int32_t i = 1; i <= Kol_Devices_In_Thread; ++i)
    if (Meter(i).MustZachPar) Meter(i).MustZachPar = false;
}

void TOpros_device::SyncMeterTime() {
  TSET4TM& m = Current();
  if (!m.Must_sync_Time) return;
  const CivilDateTime now = DecodeDateTime(engine_.clock().NowLocal());
  Bytes frame = SetTimeFrame(m.Adress, now.second, now.minute, now.hour, m.TypeCRC);
  if (timesync_ && timesync_->Active()) timesync_->Request(frame);
  Bytes answer = Exchange(frame, AnswerShape::Status());
  if (timesync_ && timesync_->Active()) timesync_->Answer(answer);
  m.Must_sync_Time = false;
}

void TOpros_device::RunLatchCycle() {
  if (All_DEVs_opros_po_zaprosu) return;
  Tekush_Nomer = 1;
  if (Kol_Devices_In_Thread < 1 || !transport_ || !(ComPortIsOpen = transport_->Open())) return;
  struct ClearWhenDone {
    std::atomic<bool>& flag;
    ~ClearWhenDone() { flag = false; }
  } clear{Zach_PQ};
  auto cat = engine_.tables().catalogue.Get();
  const TSET4TMParams& e = (*cat)[kLatchedPowerEntry];
  // The broadcast goes out with the settings of the first meter the port accepts, so one meter
  // with refused settings does not keep the others from latching.
  int32_t first = 1;
  for (; first <= Kol_Devices_In_Thread; ++first) {
    Tekush_Nomer = first;
    if (SetupForCurrent()) break;
  }
  if (first <= Kol_Devices_In_Thread) {
    // Nobody answers a broadcast: each frame waits only the line's pause after a write.
    const Bytes latch = BroadcastLatchFrame(Current().TypeCRC);
    Exchange(latch, AnswerShape::Unused());
    Sleep(190);
    Exchange(latch, AnswerShape::Unused());
    Sleep(50);
  }
  for (int32_t i = 1; i <= Kol_Devices_In_Thread && !stop_.load(); ++i) {
    Tekush_Nomer = i;
    TSET4TM& m = Current();
    Bytes answer;
    // Meters of one line may differ in speed: each is read at its own. One whose settings are
    // refused is reported as not answering.
    if (SetupForCurrent()) {
      if (const std::optional<Bytes> openChannel = OpenChannelFor(m)) {
        Exchange(*openChannel, AnswerShape::Status());
        Sleep(90);
      }
      const Bytes frame = ParamFrame(m.Adress, e.KodZaprosa1, kParamLatched, e.Parametry, m.TypeCRC);
      const AnswerShape shape = AnswerShapeFor(e);
      answer = Exchange(frame, shape);
      if (!CheckAnswerChecksum(answer, m.TypeCRC)) answer = Exchange(frame, shape);
    } else {
      Alarm = true;
      HandOver(0, 0, 1.0);
    }
    GlobalNomerOfParam = kLatchedPowerEntry;
    const double v = Decode(answer, kLatchedPowerEntry, kDecodeValue);
    HandOver(kLatchedPowerEntry, 0, v);
  }
}

}  // namespace orv

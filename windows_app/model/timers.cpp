/*
 * Works out on each tick which daily or periodic jobs are due, and places requests with the
 * polling threads. ProfileTimer reports what is due and starts nothing itself; PollRequests does
 * the placing, mostly by raising flags in the threads' own copies of the meters. Bulk requests
 * walk through the threads, while those for one meter first find its copy through ThreadMeter.
 * Thread and meter numbers start at 1.
 */
#include "windows_app/model/timers.h"

#include <cmath>

#include "core/polling/poll_thread.h"

namespace orv::app {
namespace {
// Date-times count days, so a second is 1/86400. Half of it serves below as the tolerance for
// comparing such fractions; the 1e-6 in ToSecond keeps a time just under a whole second from
// dropping to the one before.
constexpr double kSecond = 1.0 / 86400.0;
// Whole seconds of a date-time, so that "the same second" compares exactly.
TDateTime ToSecond(TDateTime t) { return std::floor(t * 86400.0 + 1e-6) / 86400.0; }
}  // namespace

bool DailyTrigger::Tick(TDateTime now, TDateTime timeOfDay) {
  now = ToSecond(now);
  const std::optional<TDateTime> prev = previous_;
  // Stored before any return, so a tick that does not fire still moves the starting point for the
  // next one.
  previous_ = now;
  const TDateTime tod = ToSecond(timeOfDay - std::floor(timeOfDay));
  TDateTime due = std::floor(now) + tod;  // today's instant, or yesterday's when still ahead
  // Covers a time skipped over midnight: with 23:59:59 set and ticks at 23:59:58 and 00:00:01,
  // today's instant is still ahead, so due becomes yesterday's 23:59:59, which lies between the
  // ticks, and the trigger fires.
  if (due > now + kSecond / 2) due -= 1.0;
  const bool exact = std::fabs(now - due) < kSecond / 2;
  if (prev && std::fabs(*prev - now) < kSecond / 2) return false;  // a second tick in the same second
  if (!prev || *prev > now) return exact;  // first tick, or a clock set back
  return *prev < due - kSecond / 2 && due <= now + kSecond / 2;
}

ProfileTimerActions ProfileTimer::Tick(const Settings& s, TDateTime now) {
  ProfileTimerActions a;
  // Both triggers follow the clock on every tick, so switching one on never fires for the past.
  const bool syncDue = sync_.Tick(now, s.Time_Sync_Time);
  const bool profilesDue = profiles_.Tick(now, s.TimeArch);
  a.syncClocks = s.Can_Sync_Time && syncDue;
  a.profilesByTime = s.CanArch_Profil_by_Timer && profilesDue;
  // The test for a positive period also guards the remainder below against division by zero.
  if (s.Can_Arhc_period && s.Arhc_Period_Timeout > 0) {
    const CivilDateTime c = DecodeDateTime(now);
    // Hours count from midnight: a period of 6 gives 0, 6, 12 and 18 o'clock. The condition holds
    // for seconds 0 to 10, so a late tick still meets it, and successive ticks within that window
    // each ask again.
    a.profilesPeriodic = c.hour % s.Arhc_Period_Timeout == 0 && c.minute == 0 && c.second <= 10;
  }
  return a;
}

void PollRequests::LatchAll() {
  for (int32_t n = 1; n <= engine_.PollThreadCount(); ++n)
    if (TOpros_device* th = engine_.Thread(n))
      th->RequestLatch();
}

void PollRequests::SyncClocksAll() {
  for (int32_t n = 1; n <= engine_.PollThreadCount(); ++n)
    if (TOpros_device* th = engine_.Thread(n))
      for (int32_t i = 1; i <= th->Kol_Devices_In_Thread; ++i) th->Meter(i).Must_sync_Time = true;
}

// Any k other than 1 means profile 2. The thread, the meter and the profile each have a flag of
// their own, and all three are raised.
void PollRequests::ProfileAll(int k) {
  for (int32_t n = 1; n <= engine_.PollThreadCount(); ++n) {
    TOpros_device* th = engine_.Thread(n);
    if (!th) continue;
    th->Must_opros_thread = true;
    for (int32_t i = 1; i <= th->Kol_Devices_In_Thread; ++i) {
      (k == 1 ? th->Meter(i).MustGetProfil1 : th->Meter(i).MustGetProfil2) = true;
      th->Meter(i).Must_Opros_Data = true;
    }
  }
}

// Goes from a row of the main table to the thread's copy by the thread number and the position
// stored in that row. On success it sets *thread and returns the copy; on failure it returns null
// and fills just the refusal.
TSET4TM* PollRequests::ThreadMeter(int32_t m, TOpros_device** thread, std::string& refusal) {
  Tables& t = engine_.tables();
  if (m <= 0 || m > t.MeterCount) {
    refusal = "Выделите счетчик!";
    return nullptr;
  }
  const TSET4TM& meter = t.SET4TM_Array.at(static_cast<size_t>(m));
  // The number is checked against the range before Thread is asked; a null from Thread is refused
  // in the same way.
  TOpros_device* th = meter.Nomer_Thread_ >= 1 && meter.Nomer_Thread_ <= engine_.PollThreadCount()
                          ? engine_.Thread(meter.Nomer_Thread_) : nullptr;
  if (!th) {
    refusal = "Неправильный номер потока!";
    return nullptr;
  }
  if (meter.NomerPC_in_thread < 1 || meter.NomerPC_in_thread > th->Kol_Devices_In_Thread) {
    refusal = "Неправильный номер устройства!";
    return nullptr;
  }
  *thread = th;
  return &th->Meter(meter.NomerPC_in_thread);
}

std::string PollRequests::ProfileOfMeter(int32_t m, int k) {
  std::string refusal;
  TOpros_device* th = nullptr;
  TSET4TM* copy = ThreadMeter(m, &th, refusal);
  if (!copy) return refusal;
  th->Must_opros_thread = true;
  (k == 1 ? copy->MustGetProfil1 : copy->MustGetProfil2) = true;
  copy->Must_Opros_Data = true;
  return "Профиль счетчика " + engine_.tables().SET4TM_Array.at(static_cast<size_t>(m)).Name + " появится через 10-20 минут";
}

std::string PollRequests::UserHdaProfileOfMeter(
    int32_t m, int k, const std::function<std::optional<std::string>(const std::string&)>& askFileName) {
  std::string refusal;
  TOpros_device* th = nullptr;
  TSET4TM* copy = ThreadMeter(m, &th, refusal);
  if (!copy) return refusal;
  if (copy->ReadProfil1_HDA)
    return "Профиль уже скачивается в папку HDA! Снимите галочку Считывать профиль мощности №1 (OPC HDA)";
  if (copy->ReadProfil1_HDA_from_user) return "Профиль уже скачивается в файл " + copy->Profil1_HDA_from_user_name_file;
  // Asked after the refusals, so the user does not choose a file for a request that cannot be
  // taken.
  auto file = askFileName(engine_.tables().SET4TM_Array.at(static_cast<size_t>(m)).Name);
  if (!file) return {};  // cancelled: nothing is asked of the thread
  th->Must_opros_thread = true;
  copy->Must_Opros_Data = true;
  if (k == 1) {
    copy->Profil1_HDA_from_user_name_file = *file;
    copy->ReadProfil1_HDA_from_user = true;
  } else {
    copy->ReadProfil2_HDA_from_user = true;
  }
  return "Профиль счетчика " + *file + " будет появляться постепенно в течение длительного времени";
}

void MarkTimeFixPar(Tables& tables, TDateTime now) {
  ValueStore::Writer w(tables.store);
  // Nothing is written when the catalogue lacks the item.
  if (w.Contains(ItemNumbers::kTimeFixPar)) w.SetValue(ItemNumbers::kTimeFixPar, now);
}

}  // namespace orv::app

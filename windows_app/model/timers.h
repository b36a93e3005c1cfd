#pragma once
// The main window's timers apart from the window: which requests a tick makes, and the polling
// requests themselves on the polling threads' copies of the meters.
#include <cstdint>
#include <optional>
#include <string>

#include "core/polling/polling.h"
#include "core/settings.h"

namespace orv::app {

// A daily time of day. It fires on the first tick at or after that time when the previous tick
// lay before it, so a tick that skips the exact second (a busy or suspended machine) still runs
// the day's work. A clock set back fires only on the exact second.
class DailyTrigger {
 public:
  bool Tick(TDateTime now, TDateTime timeOfDay);

 private:
  std::optional<TDateTime> previous_;
};

// What one tick of the one-second profile timer asks for.
struct ProfileTimerActions {
  bool syncClocks = false;       // every meter's clock
  bool profilesByTime = false;   // profiles 1 and 2 of all meters at TimeArch
  bool profilesPeriodic = false; // profiles 1 and 2 of all meters every Arhc_Period_Timeout hours
  bool AnyProfiles() const { return profilesByTime || profilesPeriodic; }
};

class ProfileTimer {
 public:
  ProfileTimerActions Tick(const Settings& settings, TDateTime now);

 private:
  DailyTrigger sync_, profiles_;
};

// Requests to the polling threads. Each reaches only meters of a running thread.
class PollRequests {
 public:
  explicit PollRequests(PollingEngine& engine) : engine_(engine) {}
  // Latch every meter ("Zach").
  void LatchAll();
  void SyncClocksAll();
  // Profile k (1 or 2) of every meter.
  void ProfileAll(int k);
  // Message for a profile request of meter m (as the list passes it: index + 1).
  std::string ProfileOfMeter(int32_t m, int k);
  // A user's history profile file for meter m. `askFileName` proposes the meter's name and
  // returns the chosen file, or nullopt when the user cancelled (then nothing is requested).
  std::string UserHdaProfileOfMeter(int32_t m, int k,
                                    const std::function<std::optional<std::string>(const std::string&)>& askFileName);

 private:
  // The thread copy of meter m, or the refusal message.
  TSET4TM* ThreadMeter(int32_t m, TOpros_device** thread, std::string& refusal);
  PollingEngine& engine_;
};

// Item TimeFixPar (1) := now, after a latch or an averaging mark.
void MarkTimeFixPar(Tables& tables, TDateTime now);

}  // namespace orv::app

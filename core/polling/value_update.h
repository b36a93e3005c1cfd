#pragma once
// The value-store update: every value a polling thread decodes ends here.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/outputs.h"
#include "core/polling/grid_feed.h"
#include "core/polling/reserve_link.h"
#include "core/polling/thread_state.h"
#include "core/tables.h"

namespace orv {

// The daily energy registers (catalogue entries 205-240), read once a day where the settings say so.
inline bool IsDailyRegister(int32_t p) { return p >= 205 && p <= 240; }

struct UpdateEnv {
  Tables& tables;
  Clock& clock;
  UaPublisher& ua;
  ReserveLink& reserve;
  const std::atomic<bool>& pollingActive;
  MeterGridFeed* grid = nullptr;  // the Windows program's grid; none in the service
};

// Stores `ValueNew` for parameter `GlobNomerPerem` (a catalogue index, or an absolute item
// number above 1399) of meter `Tekush_Nomer` of thread `th`, with the quality the thread's last
// exchange gives. Must run serialised with every other update (see ValueDispatcher).
void UpdateValueStore(UpdateEnv& env, ThreadState& th, int32_t Tekush_Nomer, int32_t GlobNomerPerem, double ValueNew);

// A value line of the main/reserve link: item, value, quality, time stamp text and name joined by
// ",", CR LF at the end.
std::string ReserveLineText(int32_t item, double value, int32_t quality, std::string_view stampText, std::string_view name);
// The change line the reserve servers get for an item (time stamp with milliseconds).
std::string ReserveChangeLine(int32_t item, double value, int32_t quality, TDateTime stamp, const std::string& name);

}  // namespace orv

#pragma once
// The downloads a meter poll triggers (load profiles, daily energy and maxima, the last slice).
// They live elsewhere and plug in here; the poll only says when.
namespace orv {

class TOpros_device;

class ArchiveHooks {
 public:
  virtual ~ArchiveHooks() = default;
  // After the parameters of every poll.
  virtual void ReadProfiles(TOpros_device&) {}
  // When the meter answered its channel step and its cycle counter is even or 1.
  virtual void ReadArchives(TOpros_device&) {}
  // When the meter answered its channel step and its cycle counter is a multiple of 7 or 1.
  virtual void ReadLastSlice(TOpros_device&) {}
  // Thread start: the downloads' bookkeeping in each meter copy is reset here.
  virtual void ResetMeter(TOpros_device&, int /*meterInLine*/) {}
};

}  // namespace orv

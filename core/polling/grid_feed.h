#pragma once
// What the Windows program's grid shows beside the values of the meter it shows: the status
// byte and the bytes of the answer each row's value came from, and the row the poll has reached.
// The value-store update notes them; the grid reads them when it redraws.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace orv {

class MeterGridFeed {
 public:
  struct Exchange {
    uint8_t flag = 0;   // status byte of the answer (0 for an answer with data)
    std::string reply;  // the answer's bytes as they came
    bool spread = false;  // the value was spread from a group answer (shown with 4 decimals)
  };

  // The grid now shows meter `m` (0: none); what was noted before is dropped.
  void Show(int32_t m);
  int32_t Shown() const;
  // A value of meter `m` at position `position` (1..) of its poll list was stored from this
  // answer (`spread`: one of the values a group answer spread). Other meters are ignored.
  void Note(int32_t m, int32_t position, uint8_t flag, const std::string& reply, bool spread = false);
  // The poll of meter `m` has reached position `position` (0: the link alarm at the top).
  void Mark(int32_t m, int32_t position);
  std::optional<Exchange> At(int32_t position) const;
  int32_t MarkerPosition() const;  // -1 while no value came

 private:
  mutable std::mutex mu_;
  int32_t meter_ = 0;
  std::map<int32_t, Exchange> rows_;
  int32_t marker_ = -1;
};

}  // namespace orv

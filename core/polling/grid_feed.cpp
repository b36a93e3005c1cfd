/*
 * Keeps, under one mutex, the latest answer noted per list position for the one meter on display,
 * plus a marker; notes for other meters are dropped, and readers get copies.
 */
#include "core/polling/grid_feed.h"

namespace orv {

void MeterGridFeed::Show(int32_t m) {
  std::lock_guard lock(mu_);
  meter_ = m;
  rows_.clear();
  marker_ = -1;
}

int32_t MeterGridFeed::Shown() const {
  std::lock_guard lock(mu_);
  return meter_;
}

void MeterGridFeed::Note(int32_t m, int32_t position, uint8_t flag, const std::string& reply, bool spread) {
  std::lock_guard lock(mu_);
  // Meter_ is 0 while nothing is shown, so m < 1 stops meter 0 from matching it.
  if (m < 1 || m != meter_ || position < 1) return;
  Exchange& e = rows_[position];
  e.flag = flag;
  e.reply = reply;
  e.spread = spread;
}

void MeterGridFeed::Mark(int32_t m, int32_t position) {
  std::lock_guard lock(mu_);
  if (m >= 1 && m == meter_ && position >= 0) marker_ = position;
}

std::optional<MeterGridFeed::Exchange> MeterGridFeed::At(int32_t position) const {
  std::lock_guard lock(mu_);
  auto it = rows_.find(position);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

int32_t MeterGridFeed::MarkerPosition() const {
  std::lock_guard lock(mu_);
  return marker_;
}

}  // namespace orv

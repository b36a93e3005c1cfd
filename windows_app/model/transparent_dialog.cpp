/*
 * Holds the transparent channel table as rows of text while it is edited, and follows drags
 * between the catalogue and the poll list. Edits stay in the rows until Store turns them back into
 * channels.
 */
#include "windows_app/model/transparent_dialog.h"

#include "core/channels/transparent_channels.h"

namespace orv::app {

ChannelRows::ChannelRows(const std::vector<TList_Of_Sootv>& table) {
  for (const auto& c : table) rows_.push_back({c.Name, std::to_string(c.TCPPort_OUT), std::to_string(c.Timeout), c.Comment});
  // A filled table gets a blank row at its end; an empty one starts with no rows.
  if (!rows_.empty()) rows_.emplace_back();
}

int ChannelRows::AddRow() {
  rows_.emplace_back();
  return static_cast<int>(rows_.size()) - 1;
}

void ChannelRows::DeleteRow(int row) {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return;
  rows_.erase(rows_.begin() + row);
}

void ChannelRows::SetCell(int row, int column, const std::string& text) {
  if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0 || column >= 4) return;
  rows_[static_cast<size_t>(row)][static_cast<size_t>(column)] = text;
}

// Rows carry four texts per channel, so the earlier table is passed along to the conversion.
std::vector<TList_Of_Sootv> ChannelRows::Table(const std::vector<TList_Of_Sootv>& before) const {
  return ChannelsFromRows(rows_, before);
}

void ChannelRows::Store(Tables& tables) const {
  // Built before EditList is called, so the edit spans little more than the move.
  std::vector<TList_Of_Sootv> table = Table(tables.TransparentChannels);
  auto edit = tables.EditList();
  tables.TransparentChannels = std::move(table);
}

std::vector<std::string> PollPortChoices(const Tables& tables) {
  std::vector<std::string> out;
  for (const auto& p : FillPollPortList(tables.SET4TM_Array, tables.MeterCount)) out.push_back(p.Name);
  return out;
}

void ParamListDrag::Press(List list) {
  if (list == List::Poll && doubleClick_) return;
  from_ = list;
}

ParamListDrag::Drop ParamListDrag::Release(List over) {
  const List from = from_;
  // Cleared first, so a release without a new press yields None.
  from_ = List::None;
  if (from == List::Catalogue && over == List::Poll) return Drop::Add;
  if (from == List::Poll && over == List::Catalogue) return Drop::Remove;
  return Drop::None;
}

}  // namespace orv::app

/*
 * Loads and saves the poll groups as a line-based text file and applies the rules of the group
 * editor. Group g sits at index g of Group_Array; index 0 is a placeholder, so numbering starts at
 * 1. An editor is filled by NewGroupEditor or EditorOf, changed through its methods, checked with
 * TimesProblem and then written back by AddGroup or StoreGroup. StoreGroup drops unusable rows
 * silently, so the check has to come first if the user is to hear of them.
 */
#include "windows_app/model/poll_groups.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "core/text.h"
#include "platform/files.h"

namespace orv::app {
namespace {

// Without the placeholder, AddGroup would append the first group at index 0, where it would not
// count as a group.
void EnsureZeroSlot(Tables& t) {
  if (t.Group_Array.empty()) t.Group_Array.resize(1);
}

}  // namespace

// The file holds the group count, then for each group its name, the number of times, the times,
// the number of meters and the meters, one value to a line. Groups are gathered in a local vector
// and reach the table only at the end.
GroupsFileProblem LoadGroupsFile(const std::filesystem::path& path, Tables& tables) {
  using Fault = GroupsFileProblem::Fault;
  using Field = GroupsFileProblem::Field;
  auto bytes = platform::ReadWholeFile(path);
  // A file that cannot be read returns a problem without a fault and leaves the table as it was.
  if (!bytes) return {};
  std::istringstream in(Cp1251ToUtf8(*bytes));
  GroupsFileProblem problem;
  int lines = 0;
  auto fault = [&](Fault f, Field field, int32_t group, int line) {
    problem.fault = f;
    problem.field = field;
    problem.group = group;
    problem.line = line;
  };
  auto next = [&](std::string& line, Field field, int32_t group) {
    if (!std::getline(in, line)) {
      fault(Fault::EndsEarly, field, group, std::max(lines, 1));
      return false;
    }
    ++lines;
    // getline splits at LF only, so the CR of a CR LF ending is removed here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  };
  auto count = [&](Field field, int32_t group, int32_t limit) -> std::optional<int32_t> {
    std::string line;
    if (!next(line, field, group)) return std::nullopt;
    const auto v = ParseInt32(TrimBlanks(line));
    if (!v) {
      fault(Fault::NotANumber, field, group, lines);
      problem.found = line;
      return std::nullopt;
    }
    // The limit is tested before the caller resizes a list, so a damaged count cannot demand a
    // huge allocation.
    if (*v < 0 || *v > limit) {
      fault(Fault::OutOfRange, field, group, lines);
      problem.value = *v;
      problem.high = limit;
      return std::nullopt;
    }
    return *v;
  };
  // A damaged file keeps the groups read before its fault, as far as they are whole.
  std::vector<TGroup_oprosa> groups(1);
  // A group is appended only after its last meter is read, so an early return drops the unfinished
  // one. If the file ends among the times of group 2, only group 1 is kept.
  auto read = [&] {
    auto n = count(Field::GroupCount, 0, kMaxPollGroups);
    if (!n) return;
    for (int32_t g = 1; g <= *n; ++g) {
      TGroup_oprosa group;
      if (!next(group.Name, Field::Name, g)) return;
      auto times = count(Field::TimeCount, g, kMaxGroupTimes);
      if (!times) return;
      group.Times.resize(static_cast<size_t>(*times));
      // Times are taken as they stand; their form is not checked while loading.
      for (auto& t : group.Times)
        if (!next(t, Field::Time, g)) return;
      auto meters = count(Field::MeterCount, g, kMaxGroupMeters);
      if (!meters) return;
      group.DEVs.resize(static_cast<size_t>(*meters));
      for (auto& d : group.DEVs)
        if (!next(d, Field::Meter, g)) return;
      groups.push_back(std::move(group));
    }
  };
  read();
  problem.groupsKept = static_cast<int32_t>(groups.size()) - 1;
  tables.Group_Array = std::move(groups);
  return problem;
}

// The order must match what LoadGroupsFile reads, with each count ahead of its list and each value
// on a line of its own.
std::string GroupsFileText(const Tables& tables) {
  std::string out = std::to_string(tables.PollGroupCount()) + "\r\n";
  for (int32_t g = 1; g <= tables.PollGroupCount(); ++g) {
    const TGroup_oprosa& group = tables.Group_Array[static_cast<size_t>(g)];
    out += group.Name + "\r\n" + std::to_string(group.Kol_Times()) + "\r\n";
    for (const auto& t : group.Times) out += t + "\r\n";
    out += std::to_string(group.Kol_DEVs()) + "\r\n";
    for (const auto& d : group.DEVs) out += d + "\r\n";
  }
  return Utf8ToCp1251(out);
}

bool SaveGroupsFile(const std::filesystem::path& path, const Tables& tables) {
  // The write call's result is true on failure, hence the negation.
  return !platform::WriteFileAtomically(path, GroupsFileText(tables));
}

std::string GroupEditor::AddMeterName(const std::string& n) {
  // The duplicate test comes before the size test, so a name already listed is reported as such
  // even in a full group.
  for (const auto& m : meters)
    if (m == n) return kDuplicateMeterMessage;
  if (meters.size() >= static_cast<size_t>(kMaxGroupMeters)) return kTooManyMetersMessage;
  meters.push_back(n);
  return {};
}

bool GroupEditor::AddTimeRow() {
  if (timeRows.size() >= static_cast<size_t>(kMaxGroupTimes)) return false;
  timeRows.emplace_back();
  return true;
}

bool IsGroupTime(std::string_view t) {
  auto digit = [&](size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  // The length is tested first, which makes the fixed positions valid to read. "9:45" has four
  // characters and is refused.
  if (t.size() != 5 || t[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return false;
  // "24:00" fails on the hour. The minutes need only their tens digit tested, as the digit test
  // covers the other.
  return (t[0] - '0') * 10 + (t[1] - '0') <= 23 && t[3] <= '5';
}

std::string GroupEditor::TimesProblem(size_t* row) const {
  size_t times = 0;
  for (size_t r = 0; r < timeRows.size(); ++r) {
    const std::string_view t = TrimBlanks(timeRows[r]);
    if (t.empty()) continue;
    // `row` is set for each non-empty row before its checks, so it points at a fault only when the
    // returned text is not empty.
    if (row) *row = r;
    if (!IsGroupTime(t))
      return "Строка " + std::to_string(r + 1) + ": «" + std::string(t) +
             "» — не время опроса.\nВремя записывается пятью знаками в виде чч:мм (часы от 00 до 23, минуты от 00 до "
             "59), например 09:45.";
    if (++times > static_cast<size_t>(kMaxGroupTimes)) return kTooManyTimesMessage;
  }
  return {};
}

size_t GroupEditor::DeleteTimeRow(size_t current) {
  if (timeRows.size() <= 1) {
    timeRows.assign(1, std::string());
    return 0;
  }
  if (current >= timeRows.size()) return timeRows.size() - 1;
  timeRows.erase(timeRows.begin() + static_cast<std::ptrdiff_t>(current));
  // After the last row is deleted the row above becomes current: deleting row 2 of rows 0 to 2
  // returns 1.
  return std::min(current, timeRows.size() - 1);
}

void GroupEditor::SetTime(size_t row, const std::string& text) {
  if (row < timeRows.size()) timeRows[row] = text;
}

std::vector<std::string> GroupNames(const Tables& tables) {
  std::vector<std::string> names;
  for (int32_t g = 1; g <= tables.PollGroupCount(); ++g) names.push_back(tables.Group_Array[static_cast<size_t>(g)].Name);
  return names;
}

GroupEditor NewGroupEditor(const Tables& tables, size_t previousRows) {
  GroupEditor e;
  e.name = "Group" + std::to_string(tables.PollGroupCount() + 1);
  e.numberHeader.clear();
  // The grid keeps the height it had before, with all rows empty and at least one present.
  e.timeRows.assign(std::max<size_t>(1, previousRows), std::string());
  return e;
}

GroupEditor EditorOf(const Tables& tables, int32_t g) {
  const TGroup_oprosa& group = tables.Group_Array.at(static_cast<size_t>(g));
  GroupEditor e;
  e.name = group.Name;
  e.timeRows = group.Times;
  // For a full group this makes one row more than a group may hold; TimesProblem and StoreGroup
  // skip it while it is empty.
  e.timeRows.emplace_back();
  e.meters = group.DEVs;
  return e;
}

void StoreGroup(Tables& tables, int32_t g, const GroupEditor& editor) {
  TGroup_oprosa& group = tables.Group_Array.at(static_cast<size_t>(g));
  group.Times.clear();
  group.DEVs.clear();
  for (const auto& row : editor.timeRows)
    if (const std::string_view t = TrimBlanks(row); IsGroupTime(t) && group.Times.size() < kMaxGroupTimes)
      group.Times.emplace_back(t);
  for (const auto& d : editor.meters)
    if (!d.empty() && group.DEVs.size() < kMaxGroupMeters) group.DEVs.push_back(d);
  group.Name = editor.name;
}

bool AddGroup(Tables& tables, const GroupEditor& editor) {
  EnsureZeroSlot(tables);
  if (tables.PollGroupCount() >= kMaxPollGroups) return false;
  tables.Group_Array.emplace_back();
  // The append above has raised the count, so PollGroupCount() is now the number of the new group.
  StoreGroup(tables, tables.PollGroupCount(), editor);
  return true;
}

bool DeleteGroup(Tables& tables, int32_t g) {
  if (g < 1 || g > tables.PollGroupCount()) return false;
  // Later groups move down by one, so a number above g kept from before now means another group.
  tables.Group_Array.erase(tables.Group_Array.begin() + g);
  return true;
}

}  // namespace orv::app

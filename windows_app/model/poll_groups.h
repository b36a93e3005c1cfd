#pragma once
// Poll groups: the file SET4TM.gr and the rules of the group list and the group editor.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/tables.h"

namespace orv::app {

// Where SET4TM.gr could not be read: the line (1-based) and what stood there or was missing.
struct GroupsFileProblem {
  enum class Fault { None, NotANumber, OutOfRange, EndsEarly };
  // The value the reader was after; `group` tells whose (0 for the group count).
  enum class Field { GroupCount, Name, TimeCount, Time, MeterCount, Meter };
  Fault fault = Fault::None;
  Field field = Field::GroupCount;
  int line = 0;       // the line at fault; for a file cut short, its last line
  int32_t group = 0;
  std::string found;  // NotANumber: the line's text
  int64_t value = 0;  // OutOfRange: the count found, and its limit
  int32_t high = 0;
  int32_t groupsKept = 0;  // complete groups read before the fault
  explicit operator bool() const { return fault != Fault::None; }
};

// Reads SET4TM.gr into the group table. A missing file changes nothing. A file that is malformed
// or whose counts exceed the group record's limits leaves in the table the complete groups read
// before the fault, and says where it is.
GroupsFileProblem LoadGroupsFile(const std::filesystem::path& path, Tables& tables);
// Writes the table (windows-1251, CR LF) atomically; false when it could not be written.
bool SaveGroupsFile(const std::filesystem::path& path, const Tables& tables);
std::string GroupsFileText(const Tables& tables);

// The group editor's contents.
struct GroupEditor {
  std::string name;                 // Name_Group
  std::vector<std::string> timeRows;  // column 1 of the grid rows below the header
  std::vector<std::string> meters;  // the member list
  std::string numberHeader = "№";   // column 0's header: empty for a new group

  // The time grid's rows. The grid always has at least one row below its header.
  // "Добавить строку в таблицу": one more, empty, at the end; refused (false) once the grid has
  // as many rows as a group holds times.
  bool AddTimeRow();
  // "Удалить строку из таблицы": the rows below `current` move up one, then one row less; the
  // only row is emptied instead. Returns the current row afterwards.
  size_t DeleteTimeRow(size_t current);
  // A cell edited in place; a row outside the grid changes nothing.
  void SetTime(size_t row, const std::string& text);
  // "Добавить этот счетчик": empty when added; else what the user is told (the exact name is
  // already listed, or the group is full).
  std::string AddMeterName(const std::string& name);
  // OK: empty when the rows can all be kept (empty rows are skipped); else what the user is told,
  // and `row` the first row at fault.
  std::string TimesProblem(size_t* row = nullptr) const;
};
// A time the group file keeps and the schedule can meet: "чч:мм", hours 00..23, minutes 00..59.
bool IsGroupTime(std::string_view text);
inline constexpr const char* kTooManyTimesMessage = "В группе не может быть больше 100 времен опроса.";
inline constexpr const char* kTooManyMetersMessage = "В группе не может быть больше 220 счетчиков.";
inline constexpr const char* kDuplicateMeterMessage = "Такое имя уже есть в списке!";
inline constexpr const char* kTimeHeader = "Время (чч:мм)";
inline constexpr const char* kNoGroupSelectedMessage = "Не выделен ни один пункт";

std::vector<std::string> GroupNames(const Tables& tables);
// Editor contents for a new group (name "Group<count+1>") and for group g (one spare time row).
GroupEditor NewGroupEditor(const Tables& tables, size_t previousRows);
GroupEditor EditorOf(const Tables& tables, int32_t g);
// OK of the editor: the group's times are the rows that hold a time (blanks around it dropped),
// its members the non-empty names, within the record's limits. AddGroup refuses a 1001st group (false).
bool AddGroup(Tables& tables, const GroupEditor& editor);
void StoreGroup(Tables& tables, int32_t g, const GroupEditor& editor);
bool DeleteGroup(Tables& tables, int32_t g);

}  // namespace orv::app

#pragma once
// The transparent-channel dialog ("Настройка прозрачности каналов для конфигуратора") apart
// from its window: the rows of its table and what OK makes of them.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/tables.h"

namespace orv::app {

inline constexpr const char* kTransparentDialogCaption = "Настройка прозрачности каналов для конфигуратора";
inline constexpr std::array<const char*, 4> kChannelHeaders = {"Порт опроса", "ТСР-порт (наружный)", "Таймаут(мсек)",
                                                               "комментарий"};
using ChannelRow = std::array<std::string, 4>;

class ChannelRows {
 public:
  // One row per channel and one empty row more; none for an empty table ("Добавить строку" adds one).
  explicit ChannelRows(const std::vector<TList_Of_Sootv>& table);
  const std::vector<ChannelRow>& rows() const { return rows_; }
  // "Добавить строку": an empty row at the end; returns its index.
  int AddRow();
  // "Удалить строку": the rows below move up by one. A row out of range changes nothing.
  void DeleteRow(int row);
  void SetCell(int row, int column, const std::string& text);
  // OK: the channel table built from the rows in order (kept RTU_TCP values stay with their index).
  std::vector<TList_Of_Sootv> Table(const std::vector<TList_Of_Sootv>& before) const;
  // OK: the table built from the rows replaces the tables' channel table, held for editing (the
  // web server's configuration page may be reading it).
  void Store(Tables& tables) const;

 private:
  std::vector<ChannelRow> rows_;
};

// The poll ports offered over the first column: every line's port text once, in meter order.
std::vector<std::string> PollPortChoices(const Tables& tables);

// Drag and drop between the meter dialog's parameter lists: a press on the catalogue list starts
// a drag that adds when it ends over the poll list; a press on the poll list starts one that
// removes when it ends over the catalogue list, unless its double click (the poll period) is
// being handled.
class ParamListDrag {
 public:
  enum class List { None, Catalogue, Poll };
  enum class Drop { None, Add, Remove };
  void Press(List list);
  // The button went up over `over`: what the drop does. The drag ends either way.
  Drop Release(List over);
  bool Dragging() const { return from_ != List::None; }
  // A double click on the poll list ends any drag; presses are no drags until it is handled.
  void BeginDoubleClick() {
    from_ = List::None;
    doubleClick_ = true;
  }
  void EndDoubleClick() { doubleClick_ = false; }

 private:
  List from_ = List::None;
  bool doubleClick_ = false;
};

}  // namespace orv::app

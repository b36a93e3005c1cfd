#pragma once
// What the main window shows and which commands it offers, apart from any window system:
// the meter list, the grid of the selected meter, the polling button and the editing commands.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/polling/grid_feed.h"
#include "core/tables.h"

namespace orv::app {

// The product's name and the meter models it reads (captions, about box, tray tip).
inline constexpr const char* kProductName = "Orvanta";
// The OPC DA server's ProgID and description, as registered and shown to clients.
inline constexpr const char* kProgId = "Orvanta.OPCServer";
inline constexpr const char* kServerDescription = "Orvanta OPC Server";
inline constexpr const char* kMeterModels = "СЭТ-4ТМ, ПСЧ-4ТМ, ПСЧ-3ТМ.05М";
std::string MainWindowCaption();

// The lines of the list: every meter ("Name" or "Name | Rus_Name"), then the modem block (a blank
// line, the title "GSM-модемы:" and one line per modem; empty without modems).
std::vector<std::string> MeterListLines(const Tables& tables, const std::vector<std::string>& modemBlock);

// What a list index stands for. The blank and title lines stand for nothing.
struct ListEntry {
  enum class Kind { None, Meter, Modem } kind = Kind::None;
  int32_t number = 0;  // meter 1..MeterCount or modem 1..ModemCount
};
ListEntry ClassifyListIndex(int32_t index, int32_t meterCount, int32_t modemCount);

// Grid of one meter. Row 0 is the header; row 1 the link alarm (catalogue entry 0); then one
// row per polled parameter whose catalogue entry has a name.
inline constexpr int kGridColumns = 8;
struct GridRow {
  std::string name;
  std::string description;
  int32_t catalogueIndex = 0;
  int32_t position = 0;  // place in the meter's poll list; 0 for the link alarm
  // The value comes spread from a group answer the meter polls: shown with 4 decimals, as such
  // values are, until an answer of its own says otherwise.
  bool spread = false;
};
std::vector<GridRow> MeterGridRows(const Tables& tables, int32_t meter);
const char* GridHeader(int column);
// Pixel widths of the grid's columns 1..7 as shown, in a view `viewWidth` wide whose longest
// description needs `descriptionWidth`: the description gets what it needs while the answer
// column keeps room for a short answer, and the answer column, the last, fills the rest.
inline constexpr std::array<int, 7> kGridBaseWidths = {169, 280, 100, 54, 20, 44, 345};
inline constexpr int kGridLeastAnswerWidth = 160;
std::array<int, 7> GridColumnWidths(int viewWidth, int descriptionWidth);
// Text of a cell: 1 name and 2 description from the row; 3 value and 4 status from the value
// store (nothing for a value not received since polling started; 4 decimals for a value spread
// from a group answer, else 2); from the answer the value
// came from, 5 the poll's marker "*", 6 the status byte as two hexadecimal digits and 7 the
// answer's bytes, two hexadecimal digits and a blank each.
std::string GridCell(const ValueStore::Reader& store, const MeterGridFeed& feed, int32_t meter, const GridRow& row,
                     int column);

// Polling button and the commands that edit the tables (off while polling runs).
const char* PollingButtonCaption(bool pollingActive);
inline bool EditingEnabled(bool pollingActive) { return !pollingActive; }

// One line of error_set4.log: "<date time>: <message> . Class Name = <class>".
std::string ExceptionLogLine(TDateTime now, const std::string& message, const std::string& className);

}  // namespace orv::app

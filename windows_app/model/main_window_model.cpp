/*
 * Works out the texts, rows and column widths of the main window from the tables, the value store
 * and the grid feed, without touching a window. ClassifyListIndex reverses the layout that
 * MeterListLines builds, so the two must change together. MeterGridRows gives each row its
 * catalogue index and poll position, and GridCell uses them to look up the current value and
 * answer on each call. Rows must therefore be built again when the tables change.
 */
#include "windows_app/model/main_window_model.h"

#include <algorithm>

#include "core/protocol/frames.h"
#include "core/text.h"

namespace orv::app {

std::string MainWindowCaption() { return std::string(kProductName) + " — " + kMeterModels; }

std::vector<std::string> MeterListLines(const Tables& tables, const std::vector<std::string>& modemBlock) {
  std::vector<std::string> lines;
  for (int32_t m = 1; m <= tables.MeterCount; ++m) {
    const TSET4TM& meter = tables.SET4TM_Array.at(static_cast<size_t>(m));
    lines.push_back(meter.Rus_Name.empty() ? meter.Name : meter.Name + " | " + meter.Rus_Name);
  }
  lines.insert(lines.end(), modemBlock.begin(), modemBlock.end());
  return lines;
}

ListEntry ClassifyListIndex(int32_t index, int32_t meterCount, int32_t modemCount) {
  if (index >= 0 && index < meterCount) return {ListEntry::Kind::Meter, index + 1};
  // A blank line and a title follow the meters. With 3 meters, indexes 0..2 are meters, 3 and 4
  // nothing, and 5 gives modem 5 - 3 - 1 = 1.
  const int32_t modem = index - meterCount - 1;
  if (index >= meterCount + 2 && modem <= modemCount) return {ListEntry::Kind::Modem, modem};
  return {};
}

std::vector<GridRow> MeterGridRows(const Tables& tables, int32_t m) {
  std::vector<GridRow> rows;
  if (m < 1 || m > tables.MeterCount) return rows;
  auto cat = tables.catalogue.Get();
  const TSET4TM& meter = tables.SET4TM_Array.at(static_cast<size_t>(m));
  rows.push_back({(*cat)[0].Name, (*cat)[0].Comment, 0, 0});
  const int32_t n = std::min(meter.Kol_Params, kMaxPollList);
  // The entries the meter's group answers spread their values over.
  std::vector<bool> spread(kCatalogueSlots, false);
  // A pass of its own, because a group entry may stand in the poll list after the entries it
  // fills.
  for (int32_t p = 1; p <= n; ++p) {
    const int32_t g = meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(p)];
    if (g < 0 || g >= kCatalogueSlots || !Catalogue::IsGroupKind((*cat)[g].TypeAnswer)) continue;
    for (size_t k = 1; k <= 4; ++k)
      if (const int32_t L = (*cat)[g].SsilkiNaDrugie[k]; L > 0 && L < kCatalogueSlots) spread[static_cast<size_t>(L)] = true;
  }
  for (int32_t p = 1; p <= n; ++p) {
    const int32_t c = meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(p)];
    if (c < 0 || c >= kCatalogueSlots || (*cat)[c].Name.empty()) continue;
    const int32_t takt = meter.Takt_Oprosa[static_cast<size_t>(p)];
    std::string description = (*cat)[c].Comment;
    if (takt > 1) description = "(Такт " + std::to_string(takt) + ") " + description;
    // p is the place in the poll list, not the row number: if the second of three entries has no
    // name, the rows carry 1 and 3.
    rows.push_back({(*cat)[c].Name, std::move(description), c, p, spread[static_cast<size_t>(c)]});
  }
  return rows;
}

const char* GridHeader(int column) {
  switch (column) {
    case 1: return "Название";
    case 2: return "Описание";
    case 3: return "Значение";
    case 4: return "Статус";
    case 6: return "Флаг";
    case 7: return "Ответ";
    // Columns 0 and 5 have no title.
    default: return "";
  }
}

std::array<int, 7> GridColumnWidths(int viewWidth, int descriptionWidth) {
  std::array<int, 7> w = kGridBaseWidths;
  int others = 0;  // every column but the description and the answer
  for (size_t c = 0; c < w.size(); ++c)
    if (c != 1 && c != 6) others += w[c];
  // The base width as least value keeps the clamp's limits in order in a narrow view. At view 1000
  // and description 500 the others take 387, so room is 453, the description gets 453 and the
  // answer 160.
  const int room = std::max(kGridBaseWidths[1], viewWidth - others - kGridLeastAnswerWidth);
  w[1] = std::clamp(descriptionWidth, kGridBaseWidths[1], room);
  w[6] = std::max(kGridLeastAnswerWidth, viewWidth - others - w[1]);
  return w;
}

std::string GridCell(const ValueStore::Reader& store, const MeterGridFeed& feed, int32_t meter, const GridRow& row,
                     int column) {
  switch (column) {
    case 1: return row.name;
    case 2: return row.description;
    case 3:
    case 4: {
      const int32_t item = ItemNumbers::Meter(meter, row.catalogueIndex);
      // Checked first, so an item the store does not hold gives an empty cell and is never looked
      // up.
      if (!store.Contains(item)) return {};
      const int32_t q = store.Indent(item).Quality.load();
      if (q == kQualityNoValueYet) return {};
      if (column == 4) return q == kQualityGood ? "Good" : "Bad";
      // The answer the value last came from decides; before one, the poll list does.
      const auto e = feed.Shown() == meter && row.position > 0 ? feed.At(row.position) : std::nullopt;
      return FormatFixed(store.Value(item), (e ? e->spread : row.spread) ? 4 : 2);
    }
    case 5: return feed.Shown() == meter && feed.MarkerPosition() == row.position ? "*" : "";
    case 6:
    case 7: {
      // The feed holds answers of the meter it shows; a row of another meter stays blank.
      if (feed.Shown() != meter) return {};
      const auto e = feed.At(row.position);
      if (!e) return {};
      if (column == 6) return HexDump(ByteView(&e->flag, 1)).substr(0, 2);
      return HexDump(ByteView(reinterpret_cast<const uint8_t*>(e->reply.data()), e->reply.size()));
    }
    default: return {};
  }
}

const char* PollingButtonCaption(bool pollingActive) { return pollingActive ? "Остановить опрос" : "Начать опрос"; }

// Adds no line end; that is left to the caller.
std::string ExceptionLogLine(TDateTime now, const std::string& message, const std::string& className) {
  return FormatDefaultDateTime(now) + ": " + message + " . Class Name = " + className;
}

}  // namespace orv::app

/*
 * Turns a request's document and query into a WebRoute: a generated page, the text of a web file,
 * or the path of an image or configuration file. Pages are built as UTF-8 lines by cursors that
 * advance one step at a time, and GeneratedPage gathers steps into parts and converts them to
 * windows-1251. The cursors read the live tables at each step, so the Tables object must outlive
 * the page. OpenWebRoute leaves the page to be drawn in parts, RouteWebRequest draws it to the
 * end, and AddValuesTable and AddConfigTables run the same cursors alone. An empty WebRoute means
 * that there is nothing to serve.
 */
#include "core/web/web_pages.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/text.h"
#include "platform/files.h"

namespace orv {
namespace fs = std::filesystem;

namespace {

// Fixed texts of the installation.
constexpr std::string_view kProductName = "Orvanta";
constexpr std::string_view kMakerName = "Орванта";
constexpr std::string_view kMakerSite = "http://orvanta.example/";
constexpr std::string_view kMakerDomain = "orvanta.example";
constexpr std::string_view kMakerYear = "2026";

// Given to the generated pages and index-7.html; routes for other files leave the cache rule
// empty.
constexpr std::string_view kNoCache = "no-cache";

// Three spellings lead to the values page, and an empty document is one of them.
bool IsValuesPage(std::string_view document) { return document.empty() || document == "/" || document == "/titek.php"; }

// Text placed into HTML: the meter table's texts may hold any character.
std::string Html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte is fine for UTF-8, because the four escaped characters are ASCII and do not
  // occur inside a longer sequence. The quote must be escaped too, since meter names are placed
  // inside VALUE="...".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Escapes its text, so callers pass it raw; text escaped beforehand would show "&amp;lt;" in the
// page source.
std::string Cell(std::string_view text) { return "<td>" + Html(text) + "</td>"; }
std::string Cell(int64_t n) { return "<td>" + std::to_string(n) + "</td>"; }

// Row classes alternate, starting with "even" for row 1.
std::string RowOpen(int n) { return n % 2 == 1 ? "<tr class=\"even\">" : "<tr class=\"odd\">"; }

// Header texts go in without escaping, so they must be fixed strings free of markup characters.
std::string HeaderRow(std::initializer_list<std::string_view> cells) {
  std::string row = "<tr>";
  for (auto c : cells) row += "<th>" + std::string(c) + "</th>";
  return row + "</tr>";
}

// Returns a reference into the meter, good only while that meter stays unchanged.
const std::string& DisplayName(const TSET4TM& m) { return m.Rus_Name.empty() ? m.Name : m.Rus_Name; }

// Checks the form of each sequence: a lead byte, then as many continuation bytes as it announces.
// A lone D0 at the end announces two bytes where one is left, so the text is refused. Empty text
// is valid.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: D0 is 110xxxxx and so 2. A continuation byte
    // in this place gets 0 and fails below.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The length test must come before the loop, which reads up to i + len - 1. C0 and C1 are
    // refused because they could only spell ASCII in two bytes.
    if (len == 0 || i + len > s.size() || (len == 2 && c < 0xC2)) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// The meter name a query "p_ti=<name>" asks for. Forms on our windows-1251 pages send the name
// in that code page, a typed address sends UTF-8: both readings are offered.
struct MeterQuery {
  bool all = false;       // empty query or "p_ti=all"
  bool empty = false;     // empty query
  std::vector<std::string> names;  // UTF-8 readings of the asked name
  // Compares whole names byte for byte. For "all" the list is empty, so no single meter gets
  // marked in the form.
  bool Names(const std::string& name) const { return std::find(names.begin(), names.end(), name) != names.end(); }
};

// The key must open the query, and everything after it is the name, a "&" included. Any other
// query sets neither `all` nor a name, and the table then has no rows.
MeterQuery ParseMeterQuery(std::string_view query) {
  MeterQuery q;
  q.empty = query.empty();
  q.all = q.empty || query == "p_ti=all";
  constexpr std::string_view kKey = "p_ti=";
  if (!q.all && query.substr(0, kKey.size()) == kKey) {
    std::string raw = PercentDecode(query.substr(kKey.size()), true);
    // Bytes D0 A1 read as "РЎ" in windows-1251 and as "С" in UTF-8, so both are kept. D1 F7 is not
    // valid UTF-8 and leaves only "Сч". A plain ASCII name reads the same both ways and is stored
    // once.
    q.names.push_back(Cp1251ToUtf8(raw));
    if (IsValidUtf8(raw) && raw != q.names.front()) q.names.push_back(raw);
  }
  return q;
}

std::string PortText(const TSET4TM& m) {
  return m.RTU_TCP != 0 ? m.Port + ":" + std::to_string(m.PortTCP) : m.Port;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  // The size test comes first, since the subtraction would wrap around for a text shorter than the
  // tail.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A file that cannot be read gives the same empty text as an empty file.
std::string ReadText(const fs::path& path) {
  auto bytes = platform::ReadWholeFile(path);
  return bytes ? *bytes : std::string();
}

WebRoute StaticFileRoute(const fs::path& webDir, std::string_view document) {
  fs::path path = StaticFilePath(webDir, document);
  std::error_code ec;
  // The error_code form makes a file system error count as "not a file" instead of throwing;
  // folders are turned away here as well.
  if (path.empty() || !fs::is_regular_file(path, ec)) return {};
  // Extensions compare case-sensitively.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes = {{
      {".css", kTypeCss}, {".html", kTypeHtml}, {".js", kTypeJs},
      {".jpg", kTypeJpeg}, {".gif", kTypeGif}, {".png", kTypePng},
  }};
  // The name comes from the request, not from the disk, so LOGO.PNG gets no type even where the
  // file system would open logo.png for it.
  const std::string name = path.filename().string();
  for (const auto& [ext, type] : kTypes) {
    if (!EndsWith(name, ext)) continue;
    WebRoute r;
    r.contentType = std::string(type);
    // For images `content` is the path and the host sends the file; for the text types it is the
    // file's bytes. WebRoute::IsFile tells the two apart by content type, so a new type has to be
    // settled in both places.
    if (type.substr(0, 6) == "image/")
      r.content = path.string();
    else
      r.content = ReadText(path);
    return r;
  }
  return {};
}


// What the table cursors share: the stage they stand at, the walk over the listed meters one step
// each, and the end of the last table's section. Each step reads the tables afresh.
template <typename Stage>
class TablesCursor {
 protected:
  TablesCursor(const Tables& tables, Stage first) : tables_(tables), stage_(first) {}

  // The meters listed: 1 to MeterCount, never past the end of the meter array.
  int32_t MeterCount() const {
    // Slot 0 of the array is no meter, so the highest usable number is the array size less one.
    return std::clamp<int32_t>(tables_.MeterCount, 0, static_cast<int32_t>(tables_.SET4TM_Array.size()) - 1);
  }
  // Does not check the number; callers keep to 1 to MeterCount().
  const TSET4TM& Meter(int32_t m) const { return tables_.SET4TM_Array[static_cast<size_t>(m)]; }

  // Hands the next meter to `row`; false once every listed meter has had its step.
  template <typename Row>
  bool NextMeter(Row row) {
    // The count is read again at each call, so a list that shrinks between two parts of a page
    // simply ends the walk, and one that grows is followed further.
    if (meter_ > MeterCount()) return false;
    row(meter_++);
    return true;
  }
  // A row stage's step: the rows just added, or, when there were none left, an empty step on to `next`.
  bool RowsThen(bool added, Stage next) {
    // Returns true even when nothing was added, because the stage after the rows still has lines
    // to give.
    if (!added) stage_ = next;
    return true;
  }
  // The last step: the table and its section end, with `under` (when not empty) below the table.
  bool Close(std::vector<std::string>& lines, std::string_view under) {
    // Adds the closing lines and returns false in the same step, so a caller must take the lines
    // before it acts on the result.
    lines.push_back("</table>");
    if (!under.empty()) lines.emplace_back(under);
    lines.push_back("</section>");
    stage_ = Stage::kDone;
    return false;
  }

  // Held by reference, so the tables must live longer than the cursor.
  const Tables& tables_;
  Stage stage_;

 private:
  int32_t meter_ = 1;
};

enum class ValuesStage { kForm, kRows, kEnd, kDone };

// The values table built one step at a time: the form, then one meter's rows per step, then the
// table's end.
class ValuesTableCursor : TablesCursor<ValuesStage> {
  using Stage = ValuesStage;

 public:
  // Any kind other than "ti" gives the signals form. The row limit is lifted only by an explicit
  // "p_ti=all"; an empty query lists all meters too but stays limited, and so does a single meter.
  ValuesTableCursor(const Tables& tables, std::string_view kind, std::string_view query)
      : TablesCursor(tables, Stage::kForm), ti_(kind == "ti"), q_(ParseMeterQuery(query)), limited_(query != "p_ti=all") {}

  // Appends the lines of the next step; false once the table is complete.
  bool Step(std::vector<std::string>& lines) {
    switch (stage_) {
      case Stage::kForm: Form(lines); stage_ = Stage::kRows; return true;
      // Once the limit has cut the table, the remaining meters are not visited at all.
      case Stage::kRows: return RowsThen(!cut_ && NextMeter([&](int32_t m) { Rows(m, lines); }), Stage::kEnd);
      case Stage::kEnd:
        // The link is offered only for the empty query. A single meter's table cut by the limit
        // ends without it.
        return Close(lines, q_.empty && cut_ ? "<a href=\"titek.php?p_ti=all\" class=\"button\">Показать все данные</a>" : "");
      case Stage::kDone: return false;
    }
    return false;
  }

 private:
  void Form(std::vector<std::string>& lines) const {
    const int32_t meterCount = MeterCount();
    lines.push_back(ti_ ? "<FORM ACTION=titek.php METHOD=GET>" : "<FORM ACTION=tstek.php METHOD=GET>");
    lines.push_back("<h7>Выберите счетчик</h7>");
    lines.push_back("<SELECT NAME=p_ti>");
    lines.push_back(std::string("<OPTION VALUE=\"all\"") + (q_.all ? " selected" : "") + ">Все</OPTION>");
    for (int32_t m = 1; m <= meterCount; ++m) {
      // The entry shows the display name but sends the plain name, and Rows compares the query
      // with that same plain name.
      const TSET4TM& meter = Meter(m);
      lines.push_back("<OPTION VALUE=\"" + Html(meter.Name) + "\"" + (q_.Names(meter.Name) ? " selected" : "") + ">" +
                      Html(DisplayName(meter)) + "</OPTION>");
    }
    lines.push_back("</SELECT>");
    lines.push_back("<INPUT TYPE=submit VALUE=\"Отобразить данные!\">");
    lines.push_back("</FORM>");
    // This section and table stay open over all row steps, until Close() ends them.
    lines.push_back("<section class=\"row-2\">");
    lines.push_back("<table>");
    lines.push_back(ti_ ? "<tr><th>№</th><th>Счетчик</th><th>Параметр</th><th>Комментарий</th><th>Значение</th></tr>"
                        : "<tr><th>№</th><th>Объект</th><th>Имя Сигнала</th><th>Значение</th></tr>");
  }

  void Rows(int32_t m, std::vector<std::string>& lines) {
    const TSET4TM& meter = Meter(m);
    // A meter that was not asked for uses up its step without adding a line.
    if (!q_.all && !q_.Names(meter.Name)) return;
    auto cat = tables_.catalogue.Get();
    ValueStore::Reader store(tables_.store);
    const int32_t alarmItem = ItemNumbers::Meter(m, 0);
    // Item 0 of a meter is its link alarm, and the value 1.0 means no link. If the store lacks the
    // item, the link counts as up.
    const bool noLink = store.Contains(alarmItem) && store.Value(alarmItem) == 1.0;
    // The list length comes from the tables and is clamped so that a negative or too large count
    // cannot lead outside the poll list.
    const int32_t k = std::clamp(meter.Kol_Params, 0, kMaxPollList);
    for (int32_t pos = 1; pos <= k; ++pos) {
      // Tested before a row is made, so `cut_` means that a row was really left out. A table of
      // exactly kValuesRowLimit rows is complete and gets no link.
      if (limited_ && n_ >= kValuesRowLimit) {
        cut_ = true;
        break;
      }
      ++n_;
      const int32_t p = meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(pos)];
      // A parameter number outside the catalogue still gets its row, but with blank name and
      // comment and a "no data" text; the lookups are skipped.
      const bool known = p >= 0 && p < kCatalogueSlots;
      std::string row = RowOpen(n_) + Cell(n_) + Cell(DisplayName(meter));
      row += Cell(known ? (*cat)[p].Name : std::string());
      row += Cell(known ? (*cat)[p].Comment : std::string());
      if (ti_) {
        const int32_t item = ItemNumbers::Meter(m, p);
        std::string value;
        // Quality 0 and below counts as good, and above 0 there is no value to show. Contains() is
        // asked first, so Indent() and Value() are reached only for items in the store. 1234.56789
        // is shown as "1234.568".
        if (known && store.Contains(item) && store.Indent(item).Quality.load() <= 0)
          value = FormatFixed(store.Value(item), 3);
        else
          value = noLink ? "Нет связи со счетчиком" : "Нет данных";
        row += Cell(value);
      } else {
        row += "<td></td>";
      }
      lines.push_back(row + "</tr>");
    }
  }

  const bool ti_;
  const MeterQuery q_;
  const bool limited_;
  // Counts rows over all meters, so the numbering and the limit carry on from step to step.
  int n_ = 0;
  bool cut_ = false;
};

enum class ConfigStage { kMetersHead, kMeters, kChannelsHead, kChannels, kEnd, kDone };

// The configuration tables one step at a time: one meter or one channel per step.
class ConfigTablesCursor : TablesCursor<ConfigStage> {
  using Stage = ConfigStage;

 public:
  explicit ConfigTablesCursor(const Tables& tables) : TablesCursor(tables, Stage::kMetersHead) {}

  bool Step(std::vector<std::string>& lines) {
    switch (stage_) {
      case Stage::kMetersHead:
        lines.push_back("<section class=\"row-2\">");
        lines.push_back("<h5>Список счетчиков</h5>");
        lines.push_back("<table>");
        // These 18 headings must keep the order and number of the cells in MeterRow.
        lines.push_back(HeaderRow({"№", "Имя", "Русское название", "Адрес", "Порт", "Скорость", "Четность",
                                   "Скачивать профиль №2", "Кu", "Ki", "Kc", "Ci", "Постоянная счетчика",
                                   "Контрольная сумма", "Открытие канала связи", "Запрет автоматич. опроса",
                                   "Номер телефона", "Строка инициализации"}));
        stage_ = Stage::kMeters;
        return true;
      case Stage::kMeters: return RowsThen(NextMeter([&](int32_t m) { MeterRow(m, lines); }), Stage::kChannelsHead);
      case Stage::kChannelsHead:
        lines.push_back("</table>");
        lines.push_back("<h5>Список прозрачных каналов для конфигуратора</h5>");
        lines.push_back("<table>");
        lines.push_back(HeaderRow({"№", "Порт опроса", "ТСР-порт (наружний)", "Таймаут(мсек)", "комментарий", "Счетчики на линии"}));
        stage_ = Stage::kChannels;
        return true;
      case Stage::kChannels:
        // The channel count is read afresh at each step, as the meter count is. When no channel is
        // left, the step adds nothing and only moves on to the end.
        if (channel_ < tables_.TransparentChannels.size()) {
          ChannelRow(channel_++, lines);
          return true;
        }
        stage_ = Stage::kEnd;
        return true;
      case Stage::kEnd: return Close(lines, "");
      case Stage::kDone: return false;
    }
    return false;
  }

 private:
  void MeterRow(int32_t m, std::vector<std::string>& lines) const {
    const TSET4TM& t = Meter(m);
    // The telephone list may be shorter than the meter list; a meter beyond its end gets two blank
    // cells.
    const TNomerTelefona* phone =
        static_cast<size_t>(m) < tables_.Telephones.size() ? &tables_.Telephones[static_cast<size_t>(m)] : nullptr;
    // Automatic detection goes before the stored type, and a type other than 1 or 2 leaves the
    // cell blank.
    std::string crc = t.AutoCRC ? "Автоопределение" : t.TypeCRC == 1 ? "КС" : t.TypeCRC == 2 ? "CRC" : "";
    std::string row = RowOpen(m) + Cell(m) + Cell(t.Name) + Cell(t.Rus_Name) + Cell(t.Adress) + Cell(PortText(t)) +
                      Cell(t.skorost) + Cell(t.parity) + Cell(t.download_Profil_N_2 ? "Скачивать" : "Не скачивать") +
                      Cell(t.Ku) + Cell(t.Ki) + Cell(t.Kc) + Cell(t.Ci) + Cell(t.A_PostSchetch) + Cell(crc) +
                      Cell(t.AutoOpenChan ? "Да" : "Нет") + Cell(t.Zapret_Avto_Opros ? "Запрет" : "Нет") +
                      Cell(phone ? phone->NomerTelefona : std::string()) +
                      Cell(phone ? phone->Strokainicializacii : std::string());
    lines.push_back(row + "</tr>");
  }

  // Lists every meter whose port text equals the channel's name, such as "B (3), " for meter B at
  // address 3. Each entry brings its own comma and blank, the last one included, and with no match
  // the cell is empty.
  void ChannelRow(size_t index, std::vector<std::string>& lines) const {
    const TList_Of_Sootv& ch = tables_.TransparentChannels[index];
    const int n = static_cast<int>(index) + 1;
    const int32_t meterCount = MeterCount();
    std::string onLine;
    for (int32_t m = 1; m <= meterCount; ++m) {
      const TSET4TM& t = Meter(m);
      if (PortText(t) == ch.Name) onLine += t.Name + " (" + std::to_string(t.Adress) + "), ";
    }
    lines.push_back(RowOpen(n) + Cell(n) + Cell(ch.Name) + Cell(ch.TCPPort_OUT) + Cell(ch.Timeout) + Cell(ch.Comment) +
                    Cell(onLine) + "</tr>");
  }

  size_t channel_ = 0;
};

// A generated page: header, the document's tables, footer, each line once, joined with CR LF.
class GeneratedPage final : public PageSource {
 public:
  // Document and query are copied because the page is drawn after the request's own text may be
  // gone; the tables are only referenced. The journal and archive pages get neither cursor, so
  // their header is followed directly by the footer.
  GeneratedPage(const Tables& tables, std::string_view document, std::string_view query)
      : tables_(tables), document_(document), query_(query) {
    if (IsValuesPage(document) || document == "/tstek.php")
      values_.emplace(tables, document == "/tstek.php" ? "ts" : "ti", query_);
    else if (document == "/config.php")
      config_.emplace(tables);
  }

  // Appends the next part to `out` and returns false with the part that completes the page; calls
  // after that add nothing. Steps are not split, so a part may exceed the budget by most of one
  // step. The budget must be at least 1, since with 0 no step is taken and the page would not
  // advance.
  bool Next(std::string& out, size_t budget) override {
    std::vector<std::string> lines;
    size_t bytes = 0;
    bool more = true;
    {
      // The meter list may be edited between two parts (the page then goes on with the list as
      // it is), never while one is made.
      auto list = tables_.ReadList();
      while (more && bytes < budget) {
        const size_t before = lines.size();
        more = Step(lines);
        // The 2 stands for the line break that follows each line. Sizes are counted in UTF-8, so
        // Cyrillic text comes out shorter after conversion.
        for (size_t i = before; i < lines.size(); ++i) bytes += lines[i].size() + 2;
      }
    }
    // Every part but the last ends with its line break, so each part starts on a whole line and
    // converts to the same bytes as the page text would in one piece.
    std::string text;
    text.reserve(bytes);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) text += "\r\n";
      text += lines[i];
    }
    if (more && !lines.empty()) text += "\r\n";
    out += Utf8ToCp1251(text);
    return more;
  }

 private:
  bool Step(std::vector<std::string>& lines) {
    switch (stage_) {
      case 0:
        AddPageHeader(document_, lines);
        stage_ = 1;
        return true;
      case 1:
        // A cursor's last step adds lines and returns false. Those lines are already in `lines`,
        // so the page only has to move on to the footer.
        if ((values_ && values_->Step(lines)) || (config_ && config_->Step(lines))) return true;
        stage_ = 2;
        return true;
      case 2:
        AddPageFooter(document_, lines);
        stage_ = 3;
        // The footer comes with the false result, so the last part is not empty.
        return false;
      default: return false;
    }
  }

  const Tables& tables_;
  const std::string document_;
  const std::string query_;
  std::optional<ValuesTableCursor> values_;
  std::optional<ConfigTablesCursor> config_;
  int stage_ = 0;
};

}  // namespace

// For these types `content` is a path to be sent from disk, not the body itself.
bool WebRoute::IsFile() const {
  return contentType == kTypeJpeg || contentType == kTypeGif || contentType == kTypePng || contentType == kTypeConfigFile;
}

// Matches three exact spellings. Other cases or folders go on to StaticFilePath, which refuses
// these names itself.
bool IsProtectedDocument(std::string_view document) {
  return document == "/SET4TM.cfg" || document == "/cnf.ini" || document == "/test.cfg";
}

// Decodes once, from left to right, so "%2541" becomes "%41" and is not decoded again. A broken
// escape is kept as it stands and does not cause an error.
std::string PercentDecode(std::string_view text, bool plusIsBlank) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: in "%4" at the end, i + 2 equals the size, and the "%"
    // is copied as an ordinary character.
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Builds a path below webDir from the document, one part at a time; an empty result means refused.
// Escapes are not decoded here, so the document has to arrive already decoded for these checks to
// see the real characters.
fs::path StaticFilePath(const fs::path& webDir, std::string_view document) {
  if (webDir.empty() || document.empty() || document.front() != '/') return {};
  // A backslash separates folders on Windows and would slip past the split at "/"; a zero byte
  // would end the name early in system calls.
  if (document.find('\\') != std::string_view::npos || document.find('\0') != std::string_view::npos) return {};
  fs::path rel;
  size_t pos = 1;
  // Each pass takes the part up to the next slash. After the last part `pos` becomes size + 1,
  // which ends the loop.
  while (pos <= document.size()) {
    size_t end = document.find('/', pos);
    if (end == std::string_view::npos) end = document.size();
    std::string_view part = document.substr(pos, end - pos);
    pos = end + 1;
    // Skipping empty parts keeps "//tmp/x" relative: it becomes tmp/x below the web folder.
    if (part.empty() || part == ".") continue;
    // Any climbing, even one that would come back inside, and any drive or stream name.
    if (part == ".." || part.find(':') != std::string_view::npos) return {};
    // The configuration file names are refused in any folder and any letter case, so a copy left
    // in the web folder is not served.
    const std::string lower = AsciiLower(part);
    if (lower == "set4tm.cfg" || lower == "cnf.ini" || lower == "test.cfg") return {};
    rel /= fs::path(std::string(part));
  }
  // Nothing but slashes and dots would name the web folder itself.
  if (rel.empty()) return {};
  return webDir / rel;
}

// The order of the tests decides: generated pages win over files of the same name, then come
// index-7.html and the configuration files, and the web folder is last.
WebRoute OpenWebRoute(const WebSite& site, std::string_view method, std::string_view document,
                      std::string_view query) {
  (void)method;  // pages and files alike answer every method; the hosts decide what they accept
  if (IsValuesPage(document) || document == "/tstek.php" || document == "/reg.php" || document == "/arch.php" ||
      document == "/config.php") {
    WebRoute r{std::string(), std::string(kNoCache), std::string(kTypeHtml)};
    // The page keeps a reference to the site's tables, so they must outlive the returned route.
    r.page = std::make_shared<GeneratedPage>(site.tables, document, query);
    return r;
  }
  if (document == "/index-7.html") {
    std::error_code ec;
    fs::path path = site.webDir / "index-7.html";
    WebRoute r{std::string(), std::string(kNoCache), std::string(kTypeHtml)};
    // A missing file leaves the content empty, but the route still has its HTML type, unlike the
    // wholly empty route for other missing files.
    if (!site.webDir.empty() && fs::is_regular_file(path, ec)) r.content = ReadText(path);
    return r;
  }
  if (IsProtectedDocument(document)) {
    if (site.configDir.empty()) return {};
    // The name is one of three fixed ones, so cutting off its leading slash leaves a plain file
    // name with no folder in it.
    return WebRoute{(site.configDir / std::string(document.substr(1))).string(), std::string(), std::string(kTypeConfigFile)};
  }
  return StaticFileRoute(site.webDir, document);
}

WebRoute RouteWebRequest(const WebSite& site, std::string_view method, std::string_view document,
                         std::string_view query) {
  WebRoute r = OpenWebRoute(site, method, document, query);
  if (r.page) {
    // With the largest budget one call draws the whole page under a single hold of the meter list.
    while (r.page->Next(r.content, SIZE_MAX)) {}
    // The text is now in `content`, so the used-up page is dropped and the route looks like one
    // with ready text.
    r.page.reset();
  }
  return r;
}

// A document that matches none of these gets no title line. The elements opened at the end are
// closed by AddPageFooter, so the two must change together.
void AddPageHeader(std::string_view document, std::vector<std::string>& lines) {
  lines.push_back("<!DOCTYPE html>");
  lines.push_back("<html lang=\"ru\">");
  lines.push_back("<head>");
  if (IsValuesPage(document))
    lines.push_back("  <title>Текущие данные. Web-интерфейс ОРС-сервера.</title>");
  else if (document == "/tstek.php")
    lines.push_back("  <title>Текущие сигналы. Web-интерфейс ОРС-сервера.</title>");
  else if (document == "/reg.php")
    lines.push_back("  <title>Журнал событий. Web-интерфейс ОРС-сервера.</title>");
  else if (document == "/config.php")
    lines.push_back("  <title>Конфигурация ОРС-сервера.</title>");
  else if (document == "/arch.php")
    lines.push_back("  <title>Архив измерений. Web-интерфейс ОРС-сервера.</title>");
  lines.push_back("  <meta charset=\"Windows-1251\">");
  for (const char* css : {"css/reset.css", "css/grid.css", "css/style.css"})
    lines.push_back(std::string("  <link rel=\"stylesheet\" href=\"") + css + "\" type=\"text/css\" media=\"all\">");
  lines.push_back("  <!--[if lt IE 7]>");
  lines.push_back("    <link rel=\"stylesheet\" href=\"css/ie/ie6.css\" type=\"text/css\" media=\"screen\">");
  lines.push_back("    <script type=\"text/javascript\" src=\"js/html5.js\"></script>");
  lines.push_back("  <![endif]-->");
  lines.push_back("</head>");
  lines.push_back("<body id=\"page2\">");
  lines.push_back("  <header>");
  lines.push_back("    <div class=\"container_12\">");
  lines.push_back("      <div class=\"grid_12\">");
  lines.push_back("        <h1><a href=\"titek.php\">" + std::string(kProductName) + "</a></h1>");
  lines.push_back("        <span>Текущие данные и конфигурация</span>");
  lines.push_back("        <nav>");
  lines.push_back("          <ul class=\"menu\">");
  // Writes one menu entry; the texts go in unescaped and must be fixed ones.
  auto item = [&](std::string_view href, std::string_view text, bool current) {
    lines.push_back(std::string("            <li><a") + (current ? " class=\"current\"" : "") + " href=\"" +
                    std::string(href) + "\">" + std::string(text) + "</a></li>");
  };
  item("titek.php", "Данные", IsValuesPage(document));
  item("config.php", "Конфигурация", document == "/config.php");
  item("help.html", "Помощь", false);
  item("index-7.html", "О программе", false);
  lines.push_back("          </ul>");
  lines.push_back("        </nav>");
  lines.push_back("      </div>");
  lines.push_back("    </div>");
  lines.push_back("  </header>");
  // Both sections stay open here; the footer starts with their two closing tags.
  lines.push_back("  <section id=\"main-banner\">");
  lines.push_back("  <section id=\"content\">");
}

void AddPageFooter(std::string_view document, std::vector<std::string>& lines) {
  (void)document;
  lines.push_back("  </section>");
  lines.push_back("  </section>");
  lines.push_back("  <footer>");
  lines.push_back("    <ul class=\"footer-nav\">");
  lines.push_back("      <li><a href=\"titek.php\">Текущие данные счетчиков</a></li>");
  lines.push_back("      <li><a href=\"config.php\">Конфигурация ОРС-сервера</a></li>");
  lines.push_back("      <li><a href=\"help.html\">Помощь</a></li>");
  lines.push_back("      <li><a href=\"index-7.html\">О программе</a></li>");
  lines.push_back("    </ul>");
  lines.push_back("    <div><a href=\"" + std::string(kMakerSite) + "\">" + std::string(kMakerName) + "</a> " +
                  std::string(kMakerDomain) + "</div>");
  lines.push_back("    <div><a href=\"" + std::string(kMakerSite) + "\">" + std::string(kMakerName) + " " +
                  std::string(kMakerYear) + "</a></div>");
  lines.push_back("  </footer>");
  lines.push_back("</body>");
  lines.push_back("</html>");
}

// Runs the cursor to its end in one go. Unlike GeneratedPage::Next it does not call ReadList(), so
// the caller must see to it that the meter list does not change meanwhile.
void AddValuesTable(const Tables& tables, std::string_view kind, std::string_view query, std::vector<std::string>& lines) {
  ValuesTableCursor cursor(tables, kind, query);
  while (cursor.Step(lines)) {}
}

// The query has no effect on the configuration tables. As with AddValuesTable, holding the meter
// list steady is left to the caller.
void AddConfigTables(const Tables& tables, std::string_view query, std::vector<std::string>& lines) {
  (void)query;
  ConfigTablesCursor cursor(tables);
  while (cursor.Step(lines)) {}
}

}  // namespace orv

/*
 * Writes the SQL folder's text files by two separate routes. The record route gathers lines,
 * appends them to TI.TI$ in one write, and leaves it to HandOverTIFile to rename the file once the
 * previous one is gone. The update route writes each profile reading as an SQL statement into a
 * file of its own under a random name. Records reduce a value to a number or NULL through
 * SqlValueText, while updates refuse names that hold a statement hazard.
 */
#include "core/archives/sql_export.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "core/tables.h"
#include "core/text.h"
#include "platform/error_text.h"
#include "platform/files.h"

namespace orv {
namespace fs = std::filesystem;

namespace {

constexpr double kConversionFailed = 12345678;  // the loader's marker for "no number"

// The lines joined by CR LF, without the last line end (the writers add it).
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) {
    if (!text.empty()) text += "\r\n";
    text += l;
  }
  return text;
}

void AppendRecord(const ArchivePlaces& places, const std::vector<std::string>& lines) {
  std::error_code ec;
  const fs::path folder = SqlFolder(places);
  fs::create_directories(folder, ec);
  // The whole record in one write: the loader may take the file between two records, never
  // inside one.
  AppendLineToFile(Lines(lines), folder / "TI.TI$", LineEnd::CrLf);
}

// "05.06.24 13:30" becomes "05.06.2024 13:30" + suffix.
std::string FullYearTime(std::string_view text, std::string_view suffix) {
  std::string t(text);
  if (t.size() > 12) t.insert(6, "20");
  return t + std::string(suffix);
}

}  // namespace

fs::path SqlFolder(const ArchivePlaces& places) { return places.programDir / "SQL"; }

std::string PlainDecimal15(double v) {
  std::string g = FormatGeneral15(v);
  const size_t e = g.find('E');
  if (e == std::string::npos) return g;
  // Move the decimal point of the mantissa by the exponent.
  const int exp10 = std::stoi(g.substr(e + 1));
  std::string mant = g.substr(0, e);
  const bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits = mant;
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // Counts on one digit before the mantissa's point: 1.5E-5 has digits 15 and point -4, giving
  // 0.000015, and 1.5E20 has point 21, giving 15 and 19 zeros.
  const int point = 1 + exp10;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

std::string SqlValueText(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c == ',') c = '.';
    if ((c >= '0' && c <= '9') || c == '.' || c == '?' || c == '-') s += c;
  }
  const auto v = ParseDouble(s);
  if (!v || *v == kConversionFailed) return "NULL";
  return FormatFixed(*v, 2);
}

// The record is the name, the number of triples, the time, then triples of name, value and "0",
// with an "error" triple last. That one holds 1 as soon as one value is NULL; the other values are
// still written.
void AppendMeterTIRecord(const ArchivePlaces& places, const Tables& tables, int32_t m, TDateTime now) {
  if (m < 1 || m >= static_cast<int32_t>(tables.SET4TM_Array.size())) return;
  const TSET4TM& meter = tables.SET4TM_Array[static_cast<size_t>(m)];
  if (meter.Name.empty()) return;
  const auto catalogue = tables.catalogue.Get();
  std::vector<std::string> lines{"TI1min_" + meter.Name, FormatDefaultDateTime(now)};
  bool error = false;
  {
    // The reader lives only in this block, so it is gone before the file is written.
    ValueStore::Reader store(tables.store);
    const int32_t count = std::clamp(meter.Kol_Params, 0, kMaxPollList);
    for (int32_t j = 1; j <= count; ++j) {
      const int32_t p = meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)];
      if (p < 0 || p >= kCatalogueSlots) continue;
      const int32_t item = ItemNumbers::Meter(m, p);
      std::string raw = "???";
      if (store.Contains(item) && store.Indent(item).Quality.load() <= 0) raw = PlainDecimal15(store.Value(item));
      const std::string value = SqlValueText(raw);
      if (value == "NULL") error = true;
      std::string name = (*catalogue)[p].Name;
      std::replace(name.begin(), name.end(), ' ', '_');
      lines.insert(lines.end(), {name, value, "0"});
    }
  }
  lines.insert(lines.end(), {"error", error ? "1" : "0", "0"});
  // Counted before the insertion: two parameters and the error triple make 11 lines, and (11 - 2)
  // / 3 = 3.
  lines.insert(lines.begin() + 1, std::to_string((lines.size() - 2) / 3));
  AppendRecord(places, lines);
}

// The count is fixed at 1, there is no error triple, and the unnamed parameter is ignored.
// "05.06.24 13:30" becomes "05.06.2024 13:30:01".
void AppendTIRecord(const ArchivePlaces& places, std::string_view meterName, std::string_view timeText,
                    std::string_view, std::string_view valueText, std::string_view paramName) {
  std::string name(paramName);
  std::replace(name.begin(), name.end(), ' ', '_');
  AppendRecord(places, {"TI1min_" + std::string(meterName), "1", FullYearTime(timeText, ":01"), name,
                               SqlValueText(valueText), "0"});
}

// Returns at the first hit. A single hyphen or slash passes, since only the comment pairs count.
std::string StatementHazard(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const std::string_view rest = text.substr(i);
    if (c == '\'' || c == '"' || c == '`') return "кавычку";
    if (c == ';') return "\";\"";
    if (c == '\\') return "обратную косую черту";
    if (rest.starts_with("--") || rest.starts_with("/*")) return "знак комментария \"" + std::string(rest.substr(0, 2)) + "\"";
    if (c == '\r' || c == '\n') return "перевод строки";
    // Where char is signed, the bytes of UTF-8 letters would be negative and count as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "%02Xh", u);
      return std::string("управляющий символ ") + code;
    }
  }
  return {};
}

// The checks come before the folder is touched, so a refusal leaves nothing on disk.
std::string WriteProfileUpdateFile(const ArchivePlaces& places, std::string_view meterName, std::string_view meterStem,
                                   std::string_view dateText, std::string_view timeText, std::string_view valueText,
                                   std::string_view paramName) {
  std::string value(valueText);
  std::replace(value.begin(), value.end(), ',', '.');
  // The two-digit year: what is left of "DD.MM.YY hh:nn" after the day and month, without the time.
  std::string year(dateText.size() > 6 ? dateText.substr(6) : std::string_view{});
  // "05.06.24 13:30" leaves "24 13:30" here, and erasing six characters from position 2 gives
  // "24".
  if (year.size() > 7) year.erase(2, 6);
  const std::string when = FullYearTime(timeText, ":00");
  const std::pair<const char*, std::string_view> parts[] = {
      {"имя счётчика", meterName}, {"имя параметра", paramName}, {"год", year}, {"время", when}};
  for (const auto& [what, text] : parts)
    if (const std::string hazard = StatementHazard(text); !hazard.empty()) return std::string(what) + " содержит " + hazard;
  if (meterName.empty() || paramName.empty()) return "пустое имя счётчика или параметра";
  // The value is not among the parts checked above; it has to parse as a number instead.
  if (!ParseDouble(value)) return "значение не число";
  const std::vector<std::string> lines{"UPDATE " + std::string(meterName) + "_20" + year,
                                       "SET " + std::string(paramName) + "=" + value, "WHERE (Time_begin='" + when + "');"};
  std::error_code ec;
  const fs::path folder = SqlFolder(places);
  fs::create_directories(folder, ec);
  // Each thread has its own generator, so drawing needs no lock; the thread's id goes into the
  // seed as well.
  thread_local std::mt19937 random(std::random_device{}() ^
                                   static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  std::uniform_int_distribution<int> draw(0, 96221);
  // A fresh name each time: the loader takes every file it finds, so none may replace another.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string file =
        "pq_profil" + FileNamePart(meterStem) + std::to_string(draw(random)) + std::to_string(draw(random)) + ".kwt";
    const fs::path path = folder / PathFromUtf8(file);
    if (fs::exists(path, ec)) continue;
    // A true result is an error and ends the attempts at once; only a name already taken leads to
    // another draw.
    if (const auto written = platform::WriteFileAtomically(path, Utf8ToCp1251(Lines(lines) + "\r\n")))
      return "ошибка записи: " + platform::ErrorText(written);
    return {};
  }
  return "нет свободного имени файла";
}

bool HandOverTIFile(const ArchivePlaces& places) {
  const fs::path folder = SqlFolder(places);
  std::error_code ec;
  // While TI.TI2 is still in place, records go on gathering in TI.TI$. The result is true only
  // when the rename worked.
  if (fs::exists(folder / "TI.TI2", ec) || !fs::exists(folder / "TI.TI$", ec)) return false;
  fs::rename(folder / "TI.TI$", folder / "TI.TI2", ec);
  return !ec;
}

}  // namespace orv

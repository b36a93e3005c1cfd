/*
 * Writes and reads two text files of one value per line, which carry polled values and daily
 * captures over a restart. Nothing in the files marks where a record begins, so the loaders walk
 * the meter list in the same order as the savers and depend on the same line layout. Each record
 * is read whole into a local list before its meter's values are touched, so a cut record leaves
 * that meter as it was.
 */
#include "core/polling/value_files.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "platform/files.h"

namespace orv {

namespace {

// Both directions run over this range, 36 registers per meter; changing it shifts the records of
// files already written.
constexpr int kFirstDailyRegister = 205;
constexpr int kLastDailyRegister = 240;
constexpr TDateTime kNeverPolled = 100.22;

void AddLine(std::string& out, std::string_view text) {
  out.append(text);
  out += "\r\n";
}

// The lines of a file, taken one after the other.
class LineReader {
 public:
  // Holds only a view, so the text must outlive the reader.
  explicit LineReader(std::string_view text) : text_(text) {}
  // A last line without a line end is still returned, while a final line end gives no extra empty
  // line, since pos_ then equals the size.
  std::optional<std::string_view> Next() {
    if (pos_ >= text_.size()) return std::nullopt;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  std::optional<int32_t> Int() {
    auto l = Next();
    return l ? ParseInt32(*l) : std::nullopt;
  }
  // A missing line, text that is no number and an infinite or NaN value all look the same to the
  // caller: nothing.
  std::optional<double> Real() {
    auto l = Next();
    if (!l) return std::nullopt;
    auto v = ParseDouble(*l);
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

void EnsureStoreSized(Tables& tables) {
  if (tables.store.Size() < ItemNumbers::StoreSizeForPolling(tables.MeterCount, tables.PollGroupCount()))
    tables.SizeStoreForPolling();
}

// Index 0 is unused, so an array of n entries holds n - 1 meters; an empty array gives -1 and the
// loops do not run.
int32_t MeterTableCount(const Tables& t) {
  return std::min<int32_t>(t.MeterCount, static_cast<int32_t>(t.SET4TM_Array.size()) - 1);
}

}  // namespace

// Turns the exponent form of to_chars into the file's: 231 comes as 2.31000000000000e+02 and
// leaves as 2.31000000000000E+0002 behind a space in the sign column.
std::string FormatValueFileReal(double v) {
  // Real() would refuse such a number and end the load there, so zero is written instead.
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));  // "-2.31000000000000e+02"
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  } else {
    out += ' ';
  }
  const size_t e = s.find('e');
  out.append(s.substr(0, e));
  out += 'E';
  out += s[e + 1];
  std::string_view digits = s.substr(e + 2);
  // to_chars gives two or three exponent digits; 02 gets two zeros, 300 gets one.
  out.append(4 - std::min<size_t>(4, digits.size()), '0');
  out.append(digits);
  return out;
}

bool SaveValuesFile(const std::filesystem::path& path, const Tables& tables) {
  auto cat = tables.catalogue.Get();
  std::string out;
  ValueStore::Reader r(tables.store);
  // An item outside the store still gets a line, since a missing one would shift all that follow.
  auto value = [&](int32_t item) { return r.Contains(item) ? r.Value(item) : 0.0; };
  for (int32_t i = 1; i <= MeterTableCount(tables); ++i) {
    const TSET4TM& m = tables.SET4TM_Array[static_cast<size_t>(i)];
    AddLine(out, m.Zapret_Avto_Opros ? "1" : "0");
    if (m.Zapret_Avto_Opros) {
      for (int32_t j = 1; j <= std::clamp(m.Kol_Params, 0, kMaxPollList); ++j) {
        const int32_t p = m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)];
        const int32_t item = ItemNumbers::Meter(i, p);
        AddLine(out, std::to_string(p));
        AddLine(out, FormatValueFileReal(value(item)));
        AddLine(out, std::to_string(r.Contains(item) ? r.Indent(item).Quality.load() : kQualityNoValueYet));
      }
    }
    AddLine(out, FormatValueFileReal(value(ItemNumbers::Meter(i, cat->Date_Last_opros))));
  }
  return !platform::WriteFileAtomically(path, out);
}

bool LoadValuesFile(const std::filesystem::path& path, Tables& tables) {
  auto bytes = platform::ReadWholeFile(path);
  // No file is a normal first start and counts as success; a file that exists but cannot be read
  // does not.
  if (!bytes) return !std::filesystem::exists(path);
  // Must come before the loop: items past the end of a store of start-up size would fail Contains
  // and be skipped.
  EnsureStoreSized(tables);
  auto cat = tables.catalogue.Get();
  ValueStore::Writer w(tables.store);
  LineReader in(*bytes);
  struct Entry {
    int32_t p;
    double value;
    int32_t quality;
  };
  for (int32_t i = 1; i <= MeterTableCount(tables); ++i) {
    const TSET4TM& m = tables.SET4TM_Array[static_cast<size_t>(i)];
    auto flag = in.Int();
    if (!flag) break;
    std::vector<Entry> entries;
    // The flag in the file, not the meter's current setting, tells whether parameter lines follow.
    if (*flag == 1) {
      const int32_t n = std::clamp(m.Kol_Params, 0, kMaxPollList);
      for (int32_t j = 1; j <= n; ++j) {
        auto p = in.Int();
        auto v = in.Real();
        auto q = in.Int();
        // The record must be this meter's: same parameters at the same places.
        if (!p || !v || !q || *p != m.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(j)] || *p < 1 ||
            *p >= kCatalogueSlots)
          return true;
        entries.push_back({*p, *v, *q});
      }
    }
    auto last = in.Real();
    if (!last) break;
    for (const Entry& e : entries) {
      const int32_t item = ItemNumbers::Meter(i, e.p);
      if (!w.Contains(item)) continue;
      // A time that names no moment is missing: it would be turned into a date on every page.
      if (e.p == cat->Date_Last_opros && !IsDateTimeInRange(e.value)) continue;
      w.SetValue(item, e.value);
      w.SetQuality(item, e.quality);
    }
    // Stored after the entries, so this time wins if the poll list also contains the last-poll
    // parameter.
    const int32_t item = ItemNumbers::Meter(i, cat->Date_Last_opros);
    if (w.Contains(item) && IsDateTimeInRange(*last)) {
      w.SetValue(item, *last);
      // 46000.5 reads good, while the 0 saved for a meter without a poll reads as no answer.
      w.SetQuality(item, *last <= kNeverPolled ? kQualityNoAnswer : kQualityGood);
    }
  }
  return true;
}

bool SaveDailyEnergyFile(const std::filesystem::path& path, const Tables& tables) {
  std::string out;
  for (int32_t i = 1; i <= MeterTableCount(tables); ++i) {
    const TSET4TM& m = tables.SET4TM_Array[static_cast<size_t>(i)];
    AddLine(out, Utf8ToCp1251(m.Name));
    for (int r = kFirstDailyRegister; r <= kLastDailyRegister; ++r) {
      const TEdayCapture& c = m.Eday_before[static_cast<size_t>(r)];
      AddLine(out, std::to_string(r));
      AddLine(out, FormatValueFileReal(c.Value));
      AddLine(out, std::to_string(c.CaptureFailed));
      AddLine(out, FormatValueFileReal(c.CaptureTime));
    }
  }
  return !platform::WriteFileAtomically(path, out);
}

bool LoadDailyEnergyFile(const std::filesystem::path& path, Tables& tables) {
  auto bytes = platform::ReadWholeFile(path);
  if (!bytes) return !std::filesystem::exists(path);
  LineReader in(*bytes);
  struct Capture {
    double value;
    int32_t failed;
    TDateTime time;
  };
  for (int32_t i = 1; i <= MeterTableCount(tables); ++i) {
    auto name = in.Next();
    if (!name) break;
    std::vector<Capture> caps;
    for (int r = kFirstDailyRegister; r <= kLastDailyRegister; ++r) {
      auto reg = in.Int();
      auto v = in.Real();
      auto f = in.Int();
      auto t = in.Real();
      // Meters already loaded keep their data; nothing of this one is applied.
      if (!reg || !v || !f || !t) return true;
      caps.push_back({*v, *f, *t});
    }
    TSET4TM& m = tables.SET4TM_Array[static_cast<size_t>(i)];
    if (Cp1251ToUtf8(*name) != m.Name) continue;  // another meter's record: dropped
    for (int r = kFirstDailyRegister; r <= kLastDailyRegister; ++r) {
      const Capture& c = caps[static_cast<size_t>(r - kFirstDailyRegister)];
      // A capture whose time names no moment is missing: the day is captured afresh.
      if (!IsDateTimeInRange(c.time)) continue;
      TEdayCapture& e = m.Eday_before[static_cast<size_t>(r)];
      e.Value = c.value;
      e.CaptureFailed = c.failed;
      e.CaptureTime = c.time;
    }
  }
  return true;
}

}  // namespace orv

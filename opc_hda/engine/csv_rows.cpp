/*
 * Turns the comma-separated VAL, MOD, ATT and ANN rows of a data file into records. Each row
 * parser moves one FieldReader forward over the row: keyword first, then the time, then the
 * remaining fields in their fixed order. Times marked as local are converted to UTC, through a
 * RowTimeCache if the caller passes one; it carries the last date and zone offsets from row to
 * row. A parser returns false for a row it refuses, and may by then have filled part of `out`, so
 * the record is usable only after true.
 */
#include "opc_hda/engine/csv_rows.h"

#include <charconv>
#include <cstring>
#include <string>

#include "core/datetime.h"
#include "core/text.h"
#include "opc_hda/engine/catalogue.h"

namespace orv::hda {
namespace {

constexpr FileTime kTicksPerHour = 3600 * kTicksPerSecond;

// Days since 1601-01-01 of a date that exists.
std::optional<int64_t> DaysOfDate(int year, int month, int day) {
  auto t = FileTimeOfCalendar({year, month, 0, day, 0, 0, 0, 0});
  if (!t) return std::nullopt;
  return *t / kTicksPerDay;
}


std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view UpToSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !IsSpace(s[i])) ++i;
  return s.substr(0, i);
}

// Reads 1 to 9 decimal digits at `p`.
bool Digits(std::string_view s, size_t& p, int& out) {
  size_t start = p;
  int v = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9' && p - start < 9) v = v * 10 + (s[p++] - '0');
  // A digit still standing here is the tenth, so the number is refused and not cut short. Nine
  // digits keep `v` at 999 999 999 or less, which fits an int.
  if (p == start || (p < s.size() && s[p] >= '0' && s[p] <= '9')) return false;
  out = v;
  return true;
}

bool Expect(std::string_view s, size_t& p, char c) {
  if (p >= s.size() || s[p] != c) return false;
  ++p;
  return true;
}

// Parses a trimmed time text without blanks. `local` tells whether it closed with "Z".
// The layout every writer uses, "yyyy-mm-ddThh:mm:ss", read without the general scanner.
constexpr std::string_view kLayout = "dddd-dd-ddTdd:dd:dd";

bool FixedLayout(std::string_view s) {
  // A digit right after the layout means seconds of more than two digits. The general scanner
  // reads "12:00:007" as 7 seconds, whereas the quick path would stop after "00", so such texts
  // are left to the scanner.
  if (s.size() < kLayout.size() || (s.size() > kLayout.size() && s[kLayout.size()] >= '0' && s[kLayout.size()] <= '9'))
    return false;
  for (size_t i = 0; i < kLayout.size(); ++i)
    if (kLayout[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != kLayout[i]) return false;
  return true;
}

// Text in the fixed layout is read by position; other text goes through the scanner, which also
// takes short fields such as "2023-3-5T7:08:09".
bool ParseTimeText(std::string_view s, CalendarTime& c, bool& local) {
  size_t p = 0;
  auto two = [&](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  if (FixedLayout(s)) {
    c.year = two(0) * 100 + two(2);
    c.month = two(5);
    c.day = two(8);
    c.hour = two(11);
    c.minute = two(14);
    c.second = two(17);
    p = kLayout.size();
  } else if (!Digits(s, p, c.year) || !Expect(s, p, '-') || !Digits(s, p, c.month) || !Expect(s, p, '-') || !Digits(s, p, c.day) ||
      !Expect(s, p, 'T') || !Digits(s, p, c.hour) || !Expect(s, p, ':') || !Digits(s, p, c.minute) || !Expect(s, p, ':') ||
      !Digits(s, p, c.second)) {
    return false;
  }
  // Month and day are not checked here: the caller's step from date to day number refuses dates
  // that do not exist.
  if (c.year < 1601 || c.year > 9999 || c.hour > 23 || c.minute > 59 || c.second > 59) return false;
  c.millisecond = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    int ms = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Only the first three digits count and the rest are dropped without rounding: ".4567" gives
      // 456. The loop below fills up short fractions, so ".5" gives 500.
      if (p - start < 3) ms = ms * 10 + (s[p] - '0');
      ++p;
    }
    if (p == start) return false;
    for (size_t n = p - start; n < 3; ++n) ms *= 10;
    c.millisecond = ms;
  }
  std::string_view suffix = s.substr(p);
  local = false;
  if (suffix.empty()) return true;
  // In these rows a closing "Z" marks local time, which ParseRowTime converts to UTC; a time
  // without it is taken as it stands.
  if (suffix == "Z") {
    local = true;
    return true;
  }
  // An offset is read past, not applied.
  return suffix[0] == '+' || suffix[0] == '-';
}

// The conversion every program of the system uses: the zone's rules of that date, for every
// year of the rows (1601..9999), also those the C library cannot place.
std::optional<FileTime> LocalToUtcUncached(FileTime localTicks) {
  const CalendarTime c = CalendarOf(localTicks);
  // The calendar fields stop at milliseconds, so the ticks below one are set aside and added back
  // to the result.
  const FileTime belowMs = localTicks % kTicksPerMs;
  return LocalDateTimeToUtcTicks(EncodeDateTime({c.year, c.month, c.day, c.hour, c.minute, c.second, c.millisecond})) +
         belowMs;
}


}  // namespace

std::optional<std::string_view> FieldReader::Next() {
  if (done_) return std::nullopt;
  const char* base = row_.data() + pos_;
  const void* comma = std::memchr(base, ',', row_.size() - pos_);
  if (!comma) {
    done_ = true;
    return row_.substr(pos_);
  }
  size_t len = static_cast<const char*>(comma) - base;
  std::string_view f = row_.substr(pos_, len);
  pos_ += len + 1;
  // A comma at the very end closes the row without a further empty field: "a,b," gives two fields,
  // while "a,,b" gives three with an empty one in the middle.
  if (pos_ == row_.size()) done_ = true;
  return f;
}

std::optional<int64_t> RowTimeCache::DaysOf(int year, int month, int day) {
  // Rows of one day in succession cost one calendar calculation. A date that does not exist is
  // remembered too, as an empty result.
  if (year != lastYear_ || month != lastMonth_ || day != lastDay_) {
    lastYear_ = year;
    lastMonth_ = month;
    lastDay_ = day;
    lastDays_ = DaysOfDate(year, month, day);
  }
  return lastDays_;
}

std::optional<FileTime> RowTimeCache::UniformOffset(FileTime start, FileTime length) {
  // Compares local minus UTC at the first and last second of the span. On a day when the clocks go
  // from one hour ahead to two, the ends give 1 h and 2 h, so there is no single offset and the
  // caller has to look at shorter spans.
  FileTime last = start + length - kTicksPerSecond;
  auto a = LocalToUtcUncached(start);
  auto b = LocalToUtcUncached(last);
  if (!a || !b || start - *a != last - *b) return std::nullopt;
  return start - *a;
}

std::optional<FileTime> RowTimeCache::ToUtc(FileTime localTicks) {
  int64_t day = localTicks / kTicksPerDay;
  if (day == cachedDay_) return localTicks - dayOffset_;
  // checkedDay_ also remembers a day whose ends differ. Its later rows skip this test and go
  // straight to the hour, instead of converting both ends of the day again for each row.
  if (day != checkedDay_) {
    checkedDay_ = day;
    if (auto off = UniformOffset(day * kTicksPerDay, kTicksPerDay)) {
      cachedDay_ = day;
      dayOffset_ = *off;
      return localTicks - *off;
    }
  }
  int64_t hour = localTicks / kTicksPerHour;
  if (hour != cachedHour_) {
    // A zone change inside this hour: convert every row of it on its own.
    auto off = UniformOffset(hour * kTicksPerHour, kTicksPerHour);
    if (!off) return LocalToUtcUncached(localTicks);
    // Stored only once the offset is known to hold for the hour; after a failed test the earlier
    // hour and its offset stay a valid pair.
    cachedHour_ = hour;
    hourOffset_ = *off;
  }
  return localTicks - hourOffset_;
}

bool ParseRowTime(FieldReader& fields, FileTime& out, RowTimeCache* cache) {
  auto field = fields.Next();
  if (!field) return false;
  std::string_view s = *field;
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  // An empty time is not an error: it gives 0 and the row goes on.
  if (s.empty()) {
    out = 0;
    return true;
  }
  // The first blank inside stands for "T" (it cannot change how the writers' layout reads).
  std::string copy;
  if (!FixedLayout(s)) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (IsSpace(s[i])) {
        copy.assign(s);
        copy[i] = 'T';
        s = copy;
        break;
      }
    }
  }
  CalendarTime c;
  bool local = false;
  if (!ParseTimeText(s, c, local)) return false;
  std::optional<int64_t> days = cache ? cache->DaysOf(c.year, c.month, c.day) : DaysOfDate(c.year, c.month, c.day);
  if (!days) return false;
  // 60LL moves the sum to 64 bits. For 01:20:30.456 it is (80 * 60 + 30) * 1000 + 456 = 4 830 456
  // ms, then turned into ticks.
  FileTime t = *days * kTicksPerDay + (((c.hour * 60LL + c.minute) * 60 + c.second) * 1000 + c.millisecond) * kTicksPerMs;
  if (local) {
    std::optional<FileTime> utc = cache ? cache->ToUtc(t) : LocalToUtcUncached(t);
    // A result of 0 is refused as well, since 0 already stands for an empty time.
    if (!utc || *utc < 1) return false;
    t = *utc;
  }
  out = t;
  return true;
}

std::optional<double> ParseDoubleField(std::string_view field) {
  std::string_view s = UpToSpace(SkipSpace(field));
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  // from_chars does not accept a leading plus, so it is taken off first.
  if (body[0] == '+') body.remove_prefix(1);
  std::string_view digits = !body.empty() && body[0] == '-' ? body.substr(1) : body;
  // A decimal number only: no "inf", "nan" or hexadecimal forms.
  if (digits.empty() || !((digits[0] >= '0' && digits[0] <= '9') || digits[0] == '.')) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The number must use up the whole word and fit a double: "1.5x" and "1e999" are refused, but
  // "1.5 x" gives 1.5 because the word ended at the blank.
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> ParseUnsignedField(std::string_view field) {
  // The two qualities the Windows program writes, on every row.
  if (field == "0x000400C0") return 0x000400C0;
  if (field == "0x00040000") return 0x00040000;
  std::string_view s = UpToSpace(SkipSpace(field));
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    // from_chars knows no "0x" prefix. With it removed, "0x400C0" reads as 262336, the same as the
    // decimal text; a bare "0x" leaves nothing and is refused below.
    s.remove_prefix(2);
  }
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {
// The first field must be the keyword exactly, followed by a comma.
bool Keyword(FieldReader& fields, std::string_view keyword) {
  auto first = fields.Next();
  return first && *first == keyword && !fields.AtEnd();
}
}  // namespace

// Missing fields at the end have defaults: a row with only a time gets 0.0 and kNoData, one with a
// value but no quality gets kRawGood. A value field that is there but empty, with more behind it,
// makes the row invalid.
bool ParseValRow(std::string_view row, RawValue& out, RowTimeCache* cache) {
  FieldReader fields(row);
  if (!Keyword(fields, "VAL") || !ParseRowTime(fields, out.timestamp, cache)) return false;
  auto valueField = fields.Next();
  if (!valueField) {
    out.value = 0.0;
    out.quality = quality::kNoData;
    return true;
  }
  auto value = ParseDoubleField(*valueField);
  if (!value) return false;
  out.value = *value;
  auto qualityField = fields.Next();
  if (!qualityField) {
    out.quality = quality::kRawGood;
    return true;
  }
  auto q = ParseUnsignedField(*qualityField);
  if (!q) return false;
  out.quality = *q;
  return true;
}

// Value, quality and the modification time field are required, though that time may be blank and
// is then 0. Edit type and user may be left out and become kInsert and an empty name.
bool ParseModRow(std::string_view row, ModifiedValue& out, RowTimeCache* cache) {
  FieldReader fields(row);
  if (!Keyword(fields, "MOD") || !ParseRowTime(fields, out.timestamp, cache)) return false;
  auto valueField = fields.Next();
  auto value = valueField ? ParseDoubleField(*valueField) : std::nullopt;
  if (!value) return false;
  auto qualityField = fields.Next();
  auto q = qualityField ? ParseUnsignedField(*qualityField) : std::nullopt;
  if (!q || !ParseRowTime(fields, out.modificationTime, cache)) return false;
  out.value = *value;
  out.quality = *q;
  out.editType = edit::kInsert;
  out.user.clear();
  if (auto editField = fields.Next()) {
    auto e = ParseUnsignedField(*editField);
    if (!e) return false;
    out.editType = *e;
  }
  if (auto userField = fields.Next()) out.user = Cp1251ToUtf8(*userField);
  return true;
}

// The text stands before the id that decides its type, so it is held until the id is read. "kg"
// with id 3 stays a text; with id 11 it would have to convert to a number.
bool ParseAttRow(std::string_view row, AttributeValue& out, RowTimeCache* cache) {
  FieldReader fields(row);
  if (!Keyword(fields, "ATT") || !ParseRowTime(fields, out.timestamp, cache)) return false;
  auto text = fields.Next();
  auto idField = fields.Next();
  if (!text || !idField) return false;
  auto id = ParseUnsignedField(*idField);
  if (!id) return false;
  AttributeInfo info = OpcHdaLookupAttribute(*id);
  if (info.name.empty()) return false;
  Converted c = ChangeType(Variant(Cp1251ToUtf8(*text)), info.type);
  if (c.error) return false;
  out.attributeId = *id;
  out.value = std::move(c.value);
  return true;
}

bool ParseAnnRow(std::string_view row, Annotation& out, RowTimeCache* cache) {
  FieldReader fields(row);
  if (!Keyword(fields, "ANN") || !ParseRowTime(fields, out.timestamp, cache)) return false;
  auto text = fields.Next();
  if (!text) return false;
  out.annotation = Cp1251ToUtf8(*text);
  auto user = fields.Next();
  // Without a user the row ends here, with annotation time 0. Once a user is given the time field
  // must follow, because ParseRowTime fails when there is no field left; a blank one still passes
  // as 0.
  if (!user) {
    out.user.clear();
    out.annotationTime = 0;
    return true;
  }
  out.user = Cp1251ToUtf8(*user);
  return ParseRowTime(fields, out.annotationTime, cache);
}

}  // namespace orv::hda

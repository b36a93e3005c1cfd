/*
 * Keeps one history item: its attributes, the records read from its data file, and values
 * simulated up to the present. Read fills the attributes from configuration elements and has to
 * run before RefreshData, which takes the file name, the archiving switch and the simulation
 * settings from them. RefreshData loads the file when a reload is due, sorts the records by time
 * and then lets Simulate extend raw_. The time bounds and the first and last usable positions are
 * derived from raw_, so a change to it must be followed by UpdateBounds. A reload drops what was
 * held in memory, simulated values included.
 */
#include "opc_hda/engine/item.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>

#include "core/datetime.h"
#include "core/text.h"
#include "opc_hda/engine/csv_rows.h"
#include "opc_hda/engine/item_internal.h"

namespace orv::hda {
namespace {

template <typename Vec>
void SortByTime(Vec& v) {
  auto earlier = [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; };
  // The linear check spares files already in order the cost of a sort. The sort is stable, so rows
  // with equal times keep their file order.
  if (!std::is_sorted(v.begin(), v.end(), earlier)) std::stable_sort(v.begin(), v.end(), earlier);
}

// Cuts the namespace prefix without checking it: "xsd:int" and "int" both give "int".
std::string_view LocalTypeName(std::string_view xsiType) {
  size_t colon = xsiType.rfind(':');
  return colon == std::string_view::npos ? xsiType : xsiType.substr(colon + 1);
}

// The whole trimmed text must be a number that fits T: "300" fails for uint8_t, and so does "-1".
// The result holds exactly the alternative T, which Read depends on when it fills a field.
template <typename T>
std::optional<Variant> XmlInteger(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return Variant(v);
}

std::optional<double> XmlDouble(std::string_view text) {
  std::string_view t = TrimBlanks(text);
  // These names are matched by case, so "inf" is left to ParseDouble.
  if (t == "INF" || t == "+INF") return std::numeric_limits<double>::infinity();
  if (t == "-INF") return -std::numeric_limits<double>::infinity();
  if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
  return ParseDouble(t);
}

}  // namespace

std::optional<Variant> ReadXmlValue(std::string_view xsiType, std::string_view text) {
  std::string_view type = LocalTypeName(xsiType);
  // Strings keep their blanks; the other types trim them.
  if (type == "string") return Variant(std::string(text));
  if (type == "double") {
    auto d = XmlDouble(text);
    return d ? std::optional<Variant>(*d) : std::nullopt;
  }
  if (type == "float") {
    auto d = XmlDouble(text);
    return d ? std::optional<Variant>(static_cast<float>(*d)) : std::nullopt;
  }
  if (type == "boolean") {
    std::string_view t = TrimBlanks(text);
    if (t == "true" || t == "1") return Variant(true);
    if (t == "false" || t == "0") return Variant(false);
    return std::nullopt;
  }
  if (type == "long") return XmlInteger<int64_t>(text);
  if (type == "int") return XmlInteger<int32_t>(text);
  if (type == "short") return XmlInteger<int16_t>(text);
  if (type == "byte") return XmlInteger<int8_t>(text);
  if (type == "unsignedLong") return XmlInteger<uint64_t>(text);
  if (type == "unsignedInt") return XmlInteger<uint32_t>(text);
  if (type == "unsignedShort") return XmlInteger<uint16_t>(text);
  if (type == "unsignedByte") return XmlInteger<uint8_t>(text);
  return std::nullopt;
}

COpcHdaItem::COpcHdaItem(std::string itemId, ItemContext context) : itemId_(std::move(itemId)), ctx_(std::move(context)) {
  // The other methods use the clock without a null check, so a missing one is replaced here.
  if (!ctx_.clock) ctx_.clock = &SystemClock::Instance();
  Init();
}

void COpcHdaItem::Init() {
  attrs_ = ItemAttributes{};
  // An id of "Area/Tank1" gives the leaf "Tank1" and the default file "Tank1.csv"; Read may
  // replace both.
  size_t slash = itemId_.rfind('/');
  attrs_.itemIdLeaf = slash == std::string::npos ? itemId_ : itemId_.substr(slash + 1);
  attrs_.sourceName = attrs_.itemIdLeaf + ".csv";
  deriveType_ = 1;
  derivePeriod_ = 30.0;
  additional_.clear();
  loaded_ = false;
  firstRawTime_ = 0;
  // Until the first load the bounds span the whole time range; RefreshData then sets them from the
  // rows, or to 0 when there are none.
  lastRawTime_ = kMaxFileTime;
  firstUsable_ = lastUsable_ = -1;
}

// The id and the context survive. Init resets the bounds and positions, which would otherwise
// refer to records that are gone.
void COpcHdaItem::Clear() {
  raw_.clear();
  modified_.clear();
  attributeRecords_.clear();
  annotations_.clear();
  Init();
}

// Starts again from the defaults and stops at the first bad element; on false, the attributes
// before it stay applied. An attribute given twice keeps its last value.
bool COpcHdaItem::Read(std::span<const ItemAttributeElement> children) {
  Clear();
  if (children.empty()) return false;
  for (const auto& child : children) {
    if (!child.name) return false;
    int64_t id = OpcHdaFindAttributeID(*child.name);
    if (id < 0) return false;
    // An element without a type is read as a string.
    auto value = ReadXmlValue(child.xsiType.value_or("xsd:string"), child.text);
    if (!value) return false;
    // Every field takes a value of its own type only.
    auto take = [&](auto& field) {
      using T = std::decay_t<decltype(field)>;
      // There is no conversion: an xsd:int is refused by a field of type double.
      const T* typed = std::get_if<T>(&*value);
      if (typed) field = *typed;
      return typed != nullptr;
    };
    bool ok = true;
    switch (static_cast<uint32_t>(id)) {
      // Takes the type of the value and not its content: any readable xsd:float sets the data type
      // to kR4.
      case attr::kDataType: attrs_.dataType = VarType(*value); break;
      case attr::kItemId: ok = take(attrs_.itemIdLeaf); break;
      case attr::kDescription: ok = take(attrs_.description); break;
      case attr::kEngUnits: ok = take(attrs_.engUnits); break;
      case attr::kDeriveEquation:
        ok = take(attrs_.deriveEquation);
        // Parsed at once, so that type and period match the stored text.
        if (ok) ParseDeriveEquation(attrs_.deriveEquation);
        break;
      case attr::kNodeName: ok = take(attrs_.nodeName); break;
      case attr::kProcessName: ok = take(attrs_.processName); break;
      case attr::kSourceName: ok = take(attrs_.sourceName); break;
      case attr::kSourceType: ok = take(attrs_.sourceType); break;
      case attr::kNormalMaximum: ok = take(attrs_.normalMaximum); break;
      case attr::kNormalMinimum: ok = take(attrs_.normalMinimum); break;
      case attr::kMaxTimeInterval: ok = take(attrs_.maxTimeInterval); break;
      case attr::kMinTimeInterval: ok = take(attrs_.minTimeInterval); break;
      case attr::kExceptionDeviation: ok = take(attrs_.exceptionDeviation); break;
      case attr::kExceptionDevType: ok = take(attrs_.exceptionDevType); break;
      case attr::kLowEntryLimit: ok = take(attrs_.lowEntryLimit); break;
      case attr::kHighEntryLimit: ok = take(attrs_.highEntryLimit); break;
      case attr::kArchiving: ok = take(attrs_.archiving); break;
      case attr::kStepped: ok = take(attrs_.stepped); break;
      case attr::kUncertainValues: ok = take(attrs_.uncertainValues); break;
      // Ids that have a name but no field of their own are kept here with whatever type they came
      // in; GetAttribute looks here last.
      default: additional_[static_cast<uint32_t>(id)] = *value; break;
    }
    if (!ok) return false;
  }
  return true;
}

std::optional<Variant> COpcHdaItem::GetAttribute(uint32_t id) const {
  switch (id) {
    case attr::kDataType: return Variant(static_cast<int16_t>(attrs_.dataType));
    case attr::kDescription: return Variant(attrs_.description);
    case attr::kEngUnits: return Variant(attrs_.engUnits);
    case attr::kStepped: return Variant(attrs_.stepped);
    case attr::kArchiving: return Variant(attrs_.archiving);
    case attr::kDeriveEquation: return Variant(attrs_.deriveEquation);
    case attr::kNodeName: return Variant(attrs_.nodeName);
    case attr::kProcessName: return Variant(attrs_.processName);
    case attr::kSourceName: return Variant(attrs_.sourceName);
    case attr::kSourceType: return Variant(attrs_.sourceType);
    case attr::kNormalMaximum: return Variant(attrs_.normalMaximum);
    case attr::kNormalMinimum: return Variant(attrs_.normalMinimum);
    case attr::kItemId: return Variant(attrs_.itemIdLeaf);
    case attr::kMaxTimeInterval: return Variant(attrs_.maxTimeInterval);
    case attr::kMinTimeInterval: return Variant(attrs_.minTimeInterval);
    case attr::kExceptionDeviation: return Variant(attrs_.exceptionDeviation);
    case attr::kExceptionDevType: return Variant(attrs_.exceptionDevType);
    case attr::kHighEntryLimit: return Variant(attrs_.highEntryLimit);
    case attr::kLowEntryLimit: return Variant(attrs_.lowEntryLimit);
    case attr::kUncertainValues: return Variant(attrs_.uncertainValues);
  }
  auto it = additional_.find(id);
  if (it == additional_.end()) return std::nullopt;
  return it->second;
}

int32_t COpcHdaItem::GetAttributeNow(uint32_t id, AttributeValues& out) const {
  auto v = GetAttribute(id);
  // Both failures return before anything is appended, so timestamps and values stay equally long.
  if (!v) return result::kInvalidAttrId;
  if (std::holds_alternative<std::monostate>(*v)) return result::kFail;
  out.timestamps.push_back(NowUtc());
  out.values.push_back(std::move(*v));
  return result::kOk;
}

FileTime COpcHdaItem::NowUtc() const { return FileTimeOf(ctx_.clock->Now()); }

// Good needs both bits of 0xC0. An uncertain quality such as 0x58 has just 0x40 of them and counts
// only when the item accepts uncertain values.
bool COpcHdaItem::Usable(uint32_t q) const { return quality::IsGood(q) || (attrs_.uncertainValues && (q & 0x40)); }

void COpcHdaItem::RefreshData() {
  FileTime nowUtc = NowUtc();
  CivilDateTime local = DecodeDateTime(ctx_.clock->NowLocal());
  auto markReload = [&] {
    // The order follows the fields of CalendarTime; the third one, the day of week, is not used
    // and stays 0.
    lastReloadLocal_ = {local.year, local.month, 0, local.day, local.hour, local.minute, local.second, local.millisecond};
    lastReloadUtc_ = nowUtc;
  };
  if (loaded_) {
    const CalendarTime& last = lastReloadLocal_;
    // Stops a second reload within one minute, which would otherwise happen on each request during
    // minute 2 or 32.
    bool otherMinute = local.minute != last.minute || local.hour != last.hour || local.day != last.day ||
                       local.month != last.month || local.year != last.year;
    // Elapsed whole minutes, so clients that read hourly or every ten minutes still see new rows.
    bool longAgo = nowUtc / kTicksPerMinute - lastReloadUtc_ / kTicksPerMinute > 17;
    // Reloads fall due at minutes 2 and 32, or when these were missed. After a reload at 10:55, a
    // request at 11:01 keeps the data and one at 11:05 reloads. After one at 10:05, longAgo holds
    // from 10:23, 18 minutes later.
    if (otherMinute && (longAgo || (local.minute > 1 && last.minute > 50) || local.minute == 32 || local.minute == 2)) {
      markReload();
      loaded_ = false;
    }
  } else {
    // The first load counts as a reload, so the next request in this minute keeps its changes.
    markReload();
  }
  if (!loaded_) {
    raw_.clear();
    modified_.clear();
    attributeRecords_.clear();
    annotations_.clear();
    firstRawTime_ = lastRawTime_ = 0;
    // The result is not used: without a readable file the item stays empty, and since loaded_ is
    // set below, the next attempt waits for the next due reload.
    LoadDataFile(attrs_.sourceName);
    UpdateBounds();
    loaded_ = true;
  }
  // Runs on each call, not just after a load, so the simulated values keep up with the clock.
  if (attrs_.archiving) Simulate();
}

std::optional<std::filesystem::path> DataFilePath(const std::filesystem::path& folder, const std::string& fileName) {
  const std::filesystem::path name(std::u8string(fileName.begin(), fileName.end()));
  // Joining a rooted name to the folder would replace the folder instead of extending it. A
  // relative name with subfolders, such as "a/b.csv", is accepted.
  if (name.has_root_name() || name.has_root_directory()) return std::nullopt;
  for (const auto& step : name)
    if (step == "..") return std::nullopt;
  return folder / name;
}

// Appends to the record vectors, so the caller clears them first. False means the file could not
// be opened or measured.
bool COpcHdaItem::LoadDataFile(const std::string& fileName) {
  const auto path = DataFilePath(ctx_.dataFolder, fileName);
  if (!path) return false;
  // Binary mode keeps the CR bytes and makes the size from tellg match the bytes read.
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size < 0) return false;
  in.seekg(0, std::ios::beg);
  // Read into memory that is not zeroed first: the files reach tens of megabytes.
  auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size) + 1);
  in.read(buffer.get(), static_cast<std::streamsize>(size));
  // Uses the count really read, as the file may have shrunk since it was measured and the rest of
  // the buffer is uninitialized.
  std::string_view text(buffer.get(), static_cast<size_t>(in.gcount()));

  // A guess of 48 bytes per row: 4,800,000 bytes reserve 100,000 rows. A wrong guess costs memory
  // or a regrowth, not rows.
  raw_.reserve(raw_.size() + text.size() / 48);
  RowTimeCache cache;
  // The first three characters choose the parser, which gets the whole row. Rows of another kind
  // and rows that fail to parse are skipped, and loading goes on.
  auto parseLine = [&](std::string_view line) {
    if (line.size() < 3) return;
    std::string_view kind = line.substr(0, 3);
    if (kind == "VAL") {
      RawValue r;
      if (ParseValRow(line, r, &cache)) raw_.push_back(r);
    } else if (kind == "MOD") {
      ModifiedValue m;
      if (ParseModRow(line, m, &cache)) modified_.push_back(std::move(m));
    } else if (kind == "ATT") {
      AttributeValue a;
      if (ParseAttRow(line, a, &cache)) attributeRecords_.push_back(std::move(a));
    } else if (kind == "ANN") {
      Annotation a;
      if (ParseAnnRow(line, a, &cache)) annotations_.push_back(std::move(a));
    }
  };
  const char* data = text.data();
  size_t n = text.size(), pos = 0;
  while (pos < n) {
    const void* lf = std::memchr(data + pos, '\n', n - pos);
    // Without a line feed the stretch reaches to the end of the text, so rows in it that end with
    // a CR are still parsed.
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : n;
    // A CR ends a line as well; CR LF is one line end.
    size_t start = pos;
    // With CR LF, the CR sits at end - 1 and start moves to end; the next search covers zero bytes
    // and stops, and no empty row follows.
    while (start <= end) {
      const void* cr = std::memchr(data + start, '\r', end - start);
      if (!cr) break;
      size_t crAt = static_cast<size_t>(static_cast<const char*>(cr) - data);
      parseLine(std::string_view(data + start, crAt - start));
      start = crAt + 1;
    }
    // The text after the last line end is a row still being written: it waits for the next reload.
    if (!lf) break;
    if (start < end) parseLine(std::string_view(data + start, end - start));
    pos = end + 1;
  }
  // Some archives are written out of time order: keep every row, ordered by time.
  SortByTime(raw_);
  SortByTime(modified_);
  SortByTime(attributeRecords_);
  SortByTime(annotations_);
  return true;
}

// Needs raw_ in time order, since the bounds are its first and last rows. The two scans stop at
// the first usable row from each end; with none, both positions stay -1.
void COpcHdaItem::UpdateBounds() {
  firstRawTime_ = raw_.empty() ? 0 : raw_.front().timestamp;
  lastRawTime_ = raw_.empty() ? 0 : raw_.back().timestamp;
  firstUsable_ = lastUsable_ = -1;
  for (size_t i = 0; i < raw_.size(); ++i)
    if (Usable(raw_[i].quality)) {
      firstUsable_ = static_cast<int64_t>(i);
      break;
    }
  // The test runs before the decrement, so the body sees size - 1 down to 0, and an empty vector
  // never wraps the unsigned index into use.
  for (size_t i = raw_.size(); i-- > 0;)
    if (Usable(raw_[i].quality)) {
      lastUsable_ = static_cast<int64_t>(i);
      break;
    }
}

// "2[60]" gives type 2 with a period of 60 seconds, "3" gives type 3 with 30. Unreadable type text
// leaves type 0, which SimulateValue handles in its default case.
void COpcHdaItem::ParseDeriveEquation(std::string_view text) {
  deriveType_ = 0;
  derivePeriod_ = 30.0;
  size_t open = text.find('[');
  std::string_view typeText = text.substr(0, open);
  auto type = ParseUnsignedField(typeText);
  if (!type) return;
  deriveType_ = *type;
  if (open == std::string_view::npos) return;
  std::string_view rest = text.substr(open + 1);
  // Without a closing bracket the rest of the text is taken; an unreadable period keeps the 30
  // seconds.
  size_t close = rest.find(']');
  auto period = ParseDoubleField(rest.substr(0, close));
  if (period) derivePeriod_ = *period;
}

double COpcHdaItem::SimulateValue(FileTime t) const {
  double periodTicks = derivePeriod_ * kTicksPerSecond;
  auto p = static_cast<int64_t>(periodTicks);
  // A period shorter than one tick becomes 0 here and would make the remainder below divide by
  // zero.
  if (p <= 0) return attrs_.normalMinimum;
  int64_t m = t % p;
  // The remainder takes the sign of t, so negative times are shifted back into the period. The
  // phase counts from time 0 and not from the first row, so equal times give equal values while
  // the settings stay the same.
  if (m < 0) m += p;
  double f = static_cast<double>(m) / periodTicks;
  double span = attrs_.normalMaximum - attrs_.normalMinimum;
  switch (deriveType_) {
    // A ramp: with limits 0 and 100 and a period of 30 seconds, 7.5 seconds into the period f is
    // 0.25 and the value 25. As f stays below 1, the ramp drops back before reaching the maximum.
    case 1: return f * span + attrs_.normalMinimum;
    case 2: return f < 0.5 ? attrs_.normalMinimum : span + attrs_.normalMinimum;
    case 3: return std::sin(2 * std::numbers::pi * f) * span + attrs_.normalMinimum;
    default: return span - attrs_.normalMinimum;
  }
}

void COpcHdaItem::Simulate() {
  // Used directly as a number of 100 ns ticks.
  int64_t step = attrs_.maxTimeInterval;
  auto period = static_cast<int64_t>(derivePeriod_ * kTicksPerSecond);
  // The simulation needs a positive step and a positive period.
  if (step <= 0 || period <= 0) return;
  FileTime now = NowUtc();
  // Continues one step after the last row, or goes back one period when there are no rows, which a
  // bound of 0 stands for.
  FileTime start = lastRawTime_ != 0 ? lastRawTime_ + step : now - period;
  // A data file that ended long ago must not grow the item without limit: at most as many values
  // as one read may return.
  constexpr int64_t kMaxSimulated = 200000;
  // Skips whole steps, so the times stay on the same grid: with 200,500 steps up to now, start
  // moves on by 500.
  if (start < now && (now - start) / step > kMaxSimulated) start += ((now - start) / step - kMaxSimulated) * step;
  // When the next step still lies in the future, start is past now and nothing is added.
  for (FileTime t = start; t <= now; t += step) detail::InsertByTime(raw_, RawValue{SimulateValue(t), t, quality::kRawGood});
  // The next call starts from lastRawTime_; without this update it would insert the same times
  // again.
  UpdateBounds();
}

}  // namespace orv::hda

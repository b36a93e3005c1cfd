#pragma once
// One history item: its attributes, its data file with the four time-ordered record arrays, the
// reload schedule, and the reads, processed reads and updates that clients run against it.
// The item has no lock of its own: the historian serialises every call.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/wildcard.h"
#include "opc_hda/engine/catalogue.h"
#include "opc_hda/engine/hda_types.h"

namespace orv::hda {

// What an item needs from its surroundings.
// The data file `fileName` in `folder`; none when the name would lead out of it (an absolute
// path or a ".." step), since the name comes from the configuration file.
std::optional<std::filesystem::path> DataFilePath(const std::filesystem::path& folder, const std::string& fileName);

struct ItemContext {
  const Clock* clock = &SystemClock::Instance();
  std::filesystem::path dataFolder;  // where the data files lie (the program's folder)
  std::string userName;              // account of the server process, written into modification records
};

// One child of an "Item" element: <Attribute Name="..." xsi:type="xsd:...">text</Attribute>.
struct ItemAttributeElement {
  std::optional<std::string> name;
  std::optional<std::string> xsiType;
  std::string text;
};

// Reads a text of an XML schema simple type ("xsd:double", "xsd:long", ...) as a typed value.
std::optional<Variant> ReadXmlValue(std::string_view xsiType, std::string_view text);

// The browse filter's wildcard rules, shared with the OPC DA server.
using orv::WildcardMatch;

// Values for one item, as a read hands them to a client.
struct ItemValues {
  uint32_t aggregate = 0;
  std::vector<FileTime> timestamps;
  std::vector<uint32_t> qualities;
  std::vector<Variant> values;
  size_t size() const { return timestamps.size(); }
  void Add(FileTime t, uint32_t q, Variant v) {
    timestamps.push_back(t);
    qualities.push_back(q);
    values.push_back(std::move(v));
  }
};

struct ModifiedEntry {
  FileTime timestamp = 0;
  Variant value;
  uint32_t quality = 0;
  FileTime modificationTime = 0;
  uint32_t editType = 0;
  std::string user;
};

struct AttributeValues {
  uint32_t attributeId = 0;
  std::vector<FileTime> timestamps;
  std::vector<Variant> values;
};

// The attributes every item carries, with their defaults.
struct ItemAttributes {
  std::string itemIdLeaf;
  std::string description = "A description of an item.";
  std::string engUnits = "Units";
  std::string deriveEquation = "Direct";
  std::string nodeName = "Localhost";
  std::string processName = "Internal";
  std::string sourceName;
  std::string sourceType = "File";
  uint16_t dataType = vt::kR8;
  double normalMaximum = 1000.0;
  double normalMinimum = 0.0;
  int64_t maxTimeInterval = kTicksPerSecond;
  int64_t minTimeInterval = kTicksPerSecond;
  double exceptionDeviation = 0.0;
  int16_t exceptionDevType = 0;
  double lowEntryLimit = -1.7976931348623157e308;
  double highEntryLimit = 1.7976931348623157e308;
  bool archiving = false;
  bool stepped = false;
  bool uncertainValues = false;
};

class COpcHdaItem {
 public:
  COpcHdaItem(std::string itemId, ItemContext context);

  const std::string& ItemId() const { return itemId_; }
  const ItemAttributes& Attributes() const { return attrs_; }

  // Defaults; Clear also empties the record arrays.
  void Init();
  void Clear();
  // Reads the children of the item's "Item" element; false refuses the item.
  bool Read(std::span<const ItemAttributeElement> children);
  bool Write() const { return false; }  // the configuration is never written back

  std::optional<Variant> GetAttribute(uint32_t id) const;
  // The attribute's value stamped with the current time, as one entry of `out`.
  int32_t GetAttributeNow(uint32_t id, AttributeValues& out) const;

  // Run at the start of every operation: reloads the data file on its schedule.
  void RefreshData();
  bool LoadDataFile(const std::string& fileName);
  void UpdateBounds();
  double SimulateValue(FileTime t) const;
  void ParseDeriveEquation(std::string_view text);
  uint32_t DeriveType() const { return deriveType_; }
  double DerivePeriod() const { return derivePeriod_; }

  // Reads (times are FileTimes, 0 = not given).
  int32_t ReadRaw(FileTime start, FileTime end, uint32_t maxValues, bool bounds, uint32_t alreadyDelivered, ItemValues& out);
  int32_t ReadAtTime(std::span<const FileTime> times, ItemValues& out);
  int32_t ReadModified(FileTime start, FileTime end, uint32_t maxValues, uint32_t alreadyDelivered, std::vector<ModifiedEntry>& out);
  int32_t ReadAttribute(FileTime start, FileTime end, uint32_t attributeId, AttributeValues& out);
  int32_t ReadAnnotations(FileTime start, FileTime end, std::vector<Annotation>& out);
  int32_t ReadProcessed(FileTime start, FileTime end, int64_t resampleInterval, uint32_t aggregateId, ItemValues& out);
  bool MatchesFilter(const BrowseFilter& filter) const;

  // Changes in memory, lost at the next reload.
  int32_t UpdateValue(uint32_t editType, FileTime time, const Variant& value, uint32_t quality);
  int32_t DeleteRaw(FileTime start, FileTime end);
  int32_t InsertAnnotation(FileTime time, std::span<const Annotation> annotations);
  void AddModifiedValue(uint32_t editType, const RawValue& raw);

  // The records as loaded and changed.
  const std::vector<RawValue>& RawValues() const { return raw_; }
  const std::vector<ModifiedValue>& ModifiedValues() const { return modified_; }
  const std::vector<AttributeValue>& AttributeRecords() const { return attributeRecords_; }
  const std::vector<Annotation>& Annotations() const { return annotations_; }
  std::map<uint32_t, Variant>& AdditionalAttributes() { return additional_; }
  bool Loaded() const { return loaded_; }
  FileTime FirstRawTime() const { return firstRawTime_; }
  FileTime LastRawTime() const { return lastRawTime_; }

 private:
  struct Interpolated {
    double value = 0;
    uint32_t quality = quality::kNoData;
  };
  bool Usable(uint32_t q) const;
  Interpolated InterpolateAt(FileTime t) const;
  Variant ToClient(double v, uint32_t& q) const;
  void Simulate();
  FileTime NowUtc() const;

  // Aggregates over the raw values [first, last) of one interval.
  struct Interval;
  Interpolated Aggregate(uint32_t id, const Interval& iv, FileTime& timestamp) const;
  Interpolated TimeAverage(const Interval& iv) const;
  Interpolated Durations(uint32_t id, const Interval& iv) const;
  Interpolated Extreme(uint32_t id, const Interval& iv, FileTime& timestamp) const;
  Interpolated Regression(uint32_t id, const Interval& iv) const;

  std::string itemId_;
  ItemContext ctx_;
  ItemAttributes attrs_;
  uint32_t deriveType_ = 1;
  double derivePeriod_ = 30.0;
  std::map<uint32_t, Variant> additional_;
  bool loaded_ = false;
  FileTime firstRawTime_ = 0;
  FileTime lastRawTime_ = kMaxFileTime;
  int64_t firstUsable_ = -1;
  int64_t lastUsable_ = -1;
  std::vector<RawValue> raw_;
  std::vector<ModifiedValue> modified_;
  std::vector<AttributeValue> attributeRecords_;
  std::vector<Annotation> annotations_;
  // The last scheduled reload: local calendar fields and the instant.
  CalendarTime lastReloadLocal_{0, 0, 0, 0, 0, 0, 0, 0};
  FileTime lastReloadUtc_ = 0;
};

}  // namespace orv::hda

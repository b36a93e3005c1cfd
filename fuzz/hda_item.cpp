// A history item of the history server: its attributes as the configuration gives them and its
// data file, then raw and processed reads over what was loaded.
//
// Input: attribute elements (name, schema type, text), read settings, then the data file. Checks:
// the loaded records are in time order; a raw read returns values in order and inside the range
// asked for, never more than asked; every read's arrays agree in length.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "opc_hda/engine/item.h"

using namespace orv;
using namespace orv::hda;
using orv::fuzz::FuzzInput;
namespace fs = std::filesystem;

namespace {

const char* const kNames[] = {"Description", "EngUnits", "DataType", "Stepped", "Archiving", "DeriveEquation",
                              "NormalMaximum", "NormalMinimum", "MaxTimeInterval", "MinTimeInterval",
                              "ExceptionDeviation", "HighEntryLimit", "LowEntryLimit", "UncertainValues", "Unknown"};
const char* const kTypes[] = {"xsd:string", "xsd:double", "xsd:float", "xsd:long", "xsd:int", "xsd:short",
                              "xsd:boolean", "xsd:dateTime", "xsd:unsignedInt", "xsd:byte", "xsd:decimal", "other"};

const fs::path& Folder() {
  static const fs::path folder = orv::fuzz::TemporaryFolder("hda");
  return folder;
}

void CheckValues(const ItemValues& v) {
  FUZZ_CHECK(v.timestamps.size() == v.qualities.size() && v.timestamps.size() == v.values.size(),
             "a read's arrays differ in length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  std::vector<ItemAttributeElement> children(in.Range(0, 6));
  for (auto& c : children) {
    const uint8_t pick = in.Byte();
    if (pick & 1) c.name = kNames[(pick >> 1) % std::size(kNames)];
    const uint8_t type = in.Byte();
    if (type & 1) c.xsiType = kTypes[(type >> 1) % std::size(kTypes)];
    c.text = in.Take(in.Range(0, 40));
  }
  const uint32_t maxValues = in.Range(0, 40);
  const bool bounds = in.Bool();
  const uint32_t aggregate = in.Range(1, 25);
  const int pieces = in.Range(1, 64);
  const std::string_view file = in.Rest();

  std::ofstream(Folder() / "item.csv", std::ios::binary | std::ios::trunc).write(file.data(), static_cast<std::streamsize>(file.size()));
  static ManualClock clock(Clock::time_point{} + std::chrono::hours(24 * 365 * 55));
  COpcHdaItem item("Meters/Ввод 1/item", ItemContext{&clock, Folder(), "operator"});
  item.Read(children);
  item.LoadDataFile("item.csv");
  (void)item.GetAttribute(attr::kDataType);

  const auto& raw = item.RawValues();
  FUZZ_CHECK(std::is_sorted(raw.begin(), raw.end(), [](const RawValue& a, const RawValue& b) { return a.timestamp < b.timestamp; }),
             "loaded values are not in time order");
  FileTime first = raw.empty() ? kUnixEpochTicks : raw.front().timestamp;
  FileTime last = raw.empty() ? kUnixEpochTicks + kTicksPerDay : raw.back().timestamp;
  if (first == 0) first = 1;
  if (last <= first) last = first + kTicksPerSecond;

  ItemValues values;
  item.ReadRaw(first, last, maxValues, bounds, 0, values);
  CheckValues(values);
  if (maxValues) FUZZ_CHECK(values.size() <= maxValues + (bounds ? 2u : 0u), "a raw read returned more than asked");
  if (!bounds) {
    FUZZ_CHECK(std::is_sorted(values.timestamps.begin(), values.timestamps.end()), "a raw read out of time order");
    for (FileTime t : values.timestamps) FUZZ_CHECK(t >= first && t < last, "a raw read outside its range");
  }

  ItemValues processed;
  item.ReadProcessed(first, last, std::max<int64_t>((last - first) / pieces, 1), aggregate, processed);
  CheckValues(processed);
  std::vector<ModifiedEntry> modified;
  item.ReadModified(first, last, maxValues, 0, modified);
  std::vector<Annotation> annotations;
  item.ReadAnnotations(first, last, annotations);
  return 0;
}

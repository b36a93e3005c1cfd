// A year of one-minute values as the Windows program writes them (525 600 rows, about 26 MB):
// load speed and memory, raw reads, every aggregate over one day and at-time reads. The load
// speed (bytes_per_second) is over wall-clock time: what a client waits for.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/text.h"
#include "opc_hda/engine/item.h"

namespace orv::hda {
namespace {

constexpr int kRows = 525'600;

// Writes the file, loads it once to learn its first UTC time, and deletes the folder at the end.
// Items from Make are given a pointer to `clock`, so this object has to outlive them.
struct YearFile {
  std::filesystem::path folder;
  size_t bytes = 0;
  FileTime first = 0;  // UTC time of the first row
  ManualClock clock;

  YearFile() {
    folder = std::filesystem::temp_directory_path() / "orv_hda_bench";
    std::filesystem::create_directories(folder);
    std::string text;
    // A row takes 49 bytes with these values, so 52 a row spares the text from growing while it is
    // filled.
    text.reserve(kRows * 52);
    char line[96];
    for (int i = 0; i < kRows; ++i) {
      int day = i / 1440, minute = i % 1440;
      // Walks the day of the year through the months: row 44640 has `day` 31, so `dom` starts at
      // 32, loses January's 31 and becomes 1 February.
      int month = 1, dom = day + 1;
      while (dom > DaysInMonth(2023, month)) dom -= DaysInMonth(2023, month++);
      // 1440 * 0.0043633 is about 2 pi, so the curve swings once a day between 100 and 900, with a
      // small step of up to 0.75 on top.
      double value = 500 + 400 * std::sin(i * 0.0043633) + (i % 7) * 0.125;
      bool bad = i % 1000 == 999;
      std::snprintf(line, sizeof line, "VAL, 2023-%02d-%02dT%02d:%02d:00Z,%s,%s\r\n", month, dom, minute / 60, minute % 60,
                    FormatFixed(value, 6).c_str(), bad ? "0x00040000" : "0x000400C0");
      text += line;
    }
    bytes = text.size();
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the probe reads it.
    std::ofstream(folder / "Year.csv", std::ios::binary) << text;
    COpcHdaItem probe = Make();
    probe.RefreshData();
    first = probe.FirstRawTime();
  }
  ~YearFile() { std::filesystem::remove_all(folder); }
  COpcHdaItem Make() {
    // A clock that stands still keeps the schedule from reloading between runs.
    clock.Set(TimePointOf(first ? first + 400 * kTicksPerDay : kUnixEpochTicks));
    return COpcHdaItem("Meters/Year", ItemContext{&clock, folder, ""});
  }
};

YearFile& Year() {
  static YearFile y;
  return y;
}

// Year() is finished inside the initializer, before `item` is, so at exit the item is destroyed
// first and its clock and folder after it.
COpcHdaItem& Loaded() {
  static COpcHdaItem item = [] {
    COpcHdaItem i = Year().Make();
    i.RefreshData();
    return i;
  }();
  return item;
}

void BM_LoadYear(benchmark::State& state) {
  YearFile& y = Year();
  size_t records = 0, memory = 0;
  for (auto _ : state) {
    COpcHdaItem item = y.Make();
    item.LoadDataFile("Year.csv");
    records = item.RawValues().size();
    memory = item.RawValues().capacity() * sizeof(RawValue);
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * y.bytes));
  state.counters["rows"] = static_cast<double>(records);
  state.counters["file_MB"] = static_cast<double>(y.bytes) / 1e6;
  state.counters["records_MB"] = static_cast<double>(memory) / 1e6;
  state.SetLabel("bytes_per_second: file bytes per wall-clock second");
}
BENCHMARK(BM_LoadYear)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadRaw(benchmark::State& state) {
  COpcHdaItem& item = Loaded();
  FileTime start = Year().first + 100 * kTicksPerDay;
  FileTime end = start + state.range(0) * kTicksPerMinute;
  size_t n = 0;
  for (auto _ : state) {
    ItemValues v;
    item.ReadRaw(start, end, static_cast<uint32_t>(state.range(1)), false, 0, v);
    n = v.size();
  }
  state.counters["values"] = static_cast<double>(n);
}
// Spans of one day, 30 days and 300 000 minutes (about 208 days); begun at day 100, the longest
// still ends within the year of the file.
BENCHMARK(BM_ReadRaw)->Args({1440, 0})->Args({43200, 0})->Args({300000, 200000})->Unit(benchmark::kMicrosecond);

void BM_AllAggregatesOneDay(benchmark::State& state) {
  COpcHdaItem& item = Loaded();
  FileTime start = Year().first + 100 * kTicksPerDay;
  for (auto _ : state) {
    for (const auto& a : OpcHdaListAggregates()) {
      ItemValues v;
      item.ReadProcessed(start, start + kTicksPerDay, kTicksPerMinute, a.id, v);
      benchmark::DoNotOptimize(v.values.data());
    }
  }
}
BENCHMARK(BM_AllAggregatesOneDay)->Unit(benchmark::kMillisecond);

void BM_AtTime10k(benchmark::State& state) {
  COpcHdaItem& item = Loaded();
  std::vector<FileTime> times;
  // The last time is 9999 * 52 = 519 948 minutes in, still inside the year. The 17 seconds keep
  // the times off the stored rows, which stand on whole minutes.
  for (int i = 0; i < 10'000; ++i) times.push_back(Year().first + (i * 52) * kTicksPerMinute + 17 * kTicksPerSecond);
  for (auto _ : state) {
    ItemValues v;
    item.ReadAtTime(times, v);
    benchmark::DoNotOptimize(v.values.data());
  }
}
BENCHMARK(BM_AtTime10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv::hda

BENCHMARK_MAIN();

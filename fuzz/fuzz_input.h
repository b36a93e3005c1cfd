#pragma once
// What every fuzz target shares: an invariant check that aborts with its message (so libFuzzer
// keeps the input that broke it), and a reader that takes a target's settings from the front
// of the input, so a seed is written as its settings bytes followed by the data itself.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#define FUZZ_CHECK(cond, msg)                                                             \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, msg);  \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace orv::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  // Missing bytes read as 0.
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  bool Bool() { return (Byte() & 1) != 0; }
  uint16_t U16() { uint16_t hi = Byte(); return static_cast<uint16_t>(hi << 8 | Byte()); }
  uint32_t U32() { uint32_t hi = U16(); return hi << 16 | U16(); }
  // lo..hi from one byte (ranges up to 256 values) or four (wider ones).
  template <typename T>
  T Range(T lo, T hi) {
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - static_cast<int64_t>(lo)) + 1;
    const uint64_t raw = span <= 256 ? Byte() : U32();
    return static_cast<T>(static_cast<int64_t>(lo) + static_cast<int64_t>(raw % span));
  }
  // The next `n` bytes (fewer at the end).
  std::string_view Take(size_t n) {
    n = std::min(n, Left());
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  // A piece whose length comes first (two bytes).
  std::string_view Piece() { return Take(U16()); }
  std::string_view Rest() { return Take(Left()); }
  std::vector<uint8_t> RestBytes() { auto s = Rest(); return {s.begin(), s.end()}; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// True when every entry of `part` stands in `whole` in the same order: what a filter keeps of a list.
inline bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t j = 0;
  for (const auto& s : part) {
    while (j < whole.size() && whole[j] != s) ++j;
    if (j == whole.size()) return false;
    ++j;
  }
  return true;
}

// libFuzzer's time-out watch is a SIGALRM every second, which breaks blocking socket calls of the
// fuzzing thread with EINTR. Targets that talk to a server of their own start it first (its
// threads then take the signal, and the watch still works) and then keep the signal away from
// the fuzzing thread.
inline void KeepTimerSignalOffThisThread() {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
}

// A zone whose clocks change twice a year (Central Europe), for targets that must meet the hour
// that occurs twice and the hour that does not occur.
inline constexpr const char* kZoneWithClockChanges = "CET-1CEST,M3.5.0,M10.5.0/3";

// The host's time zone for the whole run (POSIX text).
inline void SetTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// A folder of its own under /dev/shm (or /tmp) for the run; `prefix` names the target. It goes
// when the run ends normally, and stays for a look after a crash.
inline std::string TemporaryFolder(const std::string& prefix) {
  static std::vector<std::string> folders;
  if (folders.empty())
    std::atexit([] {
      std::error_code ec;
      for (const auto& f : folders) std::filesystem::remove_all(f, ec);
    });
  // In memory where the host has it: targets that write files run many times faster there.
  std::error_code shm;
  const std::string base = std::filesystem::is_directory("/dev/shm", shm) ? "/dev/shm" : "/tmp";
  std::string dir = base + "/orv-fuzz-" + prefix + "-XXXXXX";
  FUZZ_CHECK(mkdtemp(dir.data()) != nullptr, "no temporary folder");
  folders.push_back(dir);
  return dir;
}

}  // namespace orv::fuzz

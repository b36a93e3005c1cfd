#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace orv::platform {
namespace fs = std::filesystem;

namespace {
std::atomic<unsigned> g_tempCounter{0};
constexpr std::string_view kTempMark = ".tmp";
constexpr double kTimeMarginS = 2.0;

unsigned long OwnProcessId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

// "<file>.tmp<pid>_<n>": the writer's process id goes into the name, so a temporary can be told
// from one of a live writer.
fs::path TempNameFor(const fs::path& path) {
  fs::path tmp = path;
  tmp += std::string(kTempMark) + std::to_string(OwnProcessId()) + "_" + std::to_string(g_tempCounter++);
  return tmp;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The writer's process id of a temporary's file name; nullopt for any other name. Only the
// ASCII tail of the name matters, so other characters are read as '?' on every host.
std::optional<unsigned long> TemporaryWriter(const fs::path& file) {
  std::string name;
  const fs::path base = file.filename();
  for (auto c : base.native()) name += static_cast<unsigned>(c) < 0x80 ? static_cast<char>(c) : '?';
  const size_t mark = name.rfind(kTempMark);
  if (mark == std::string::npos || mark == 0) return std::nullopt;
  const std::string_view tail = std::string_view(name).substr(mark + kTempMark.size());
  const size_t sep = tail.find('_');
  if (sep == std::string_view::npos || !AllDigits(tail.substr(0, sep)) || !AllDigits(tail.substr(sep + 1)))
    return std::nullopt;
  return std::stoul(std::string(tail.substr(0, sep)));
}

#ifdef _WIN32
// FILETIME (100 ns since 1601) as seconds since 1970.
double UnixSecondsOf(const FILETIME& t) {
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (static_cast<double>(ticks) - 116444736000000000.0) / 1e7;
}
#endif

// When the process of that id started, in seconds since 1970; nullopt when the host cannot tell.
std::optional<double> ProcessStartSeconds(unsigned long pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return UnixSecondsOf(created);
#else
  // Field 22 of /proc/<pid>/stat: the start in clock ticks since boot. The name in field 2 may
  // hold blanks and parentheses, so the fields are counted from its closing parenthesis.
  // Files of /proc tell no size: read as a stream.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t pos = close + 1;
  for (int field = 3; field < 22; ++field) {
    pos = text.find(' ', pos + 1);
    if (pos == std::string::npos) return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(text.c_str() + pos + 1, &end, 10);
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec boot{}, real{};
  if (end == text.c_str() + pos + 1 || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 ||
      ::clock_gettime(CLOCK_REALTIME, &real) != 0)
    return std::nullopt;
  const double sinceStart = (boot.tv_sec + boot.tv_nsec / 1e9) - static_cast<double>(ticks) / static_cast<double>(hz);
  return (real.tv_sec + real.tv_nsec / 1e9) - sinceStart;
#endif
}

// When the file was last written, in seconds since 1970.
std::optional<double> WrittenSeconds(const fs::path& file) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &a)) return std::nullopt;
  return UnixSecondsOf(a.ftLastWriteTime);
#else
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
#endif
}

bool ProcessRuns(unsigned long pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
#else
  if (pid == 0 || pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}
}  // namespace

size_t RemoveStaleTemporaries(const fs::path& folder, bool recursive) {
  size_t removed = 0;
  std::error_code ec;
  auto consider = [&](const fs::directory_entry& e) {
    std::error_code ignored;
    if (!e.is_regular_file(ignored)) return;
    const auto pid = TemporaryWriter(e.path());
    if (!pid) return;
    if (*pid != OwnProcessId() && !ProcessRuns(*pid)) {
      if (fs::remove(e.path(), ignored)) ++removed;
      return;
    }
    // A process of that id runs, but process ids are used again (after a reboot the same service
    // may even get the same one): a temporary last written before that process started is not
    // its own. The margin covers coarse file times.
    const auto started = ProcessStartSeconds(*pid);
    const auto written = WrittenSeconds(e.path());
    if (started && written && *written < *started - kTimeMarginS && fs::remove(e.path(), ignored)) ++removed;
  };
  if (recursive) {
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      consider(*it);
  } else {
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec))
      consider(*it);
  }
  return removed;
}

#ifdef _WIN32
namespace {

// The access list of a file only its owner may read: the current user, SYSTEM and the
// Administrators (a service, and whoever administers the machine, still read it), full control
// each, nothing inherited from the folder.
class OwnerOnlyAcl {
 public:
  OwnerOnlyAcl() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool gotUser = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!gotUser) return;
    DWORD systemSize = sizeof(system_), adminsSize = sizeof(admins_);
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &systemSize) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_, &adminsSize))
      return;
    PSID sids[] = {reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid, system_, admins_};
    EXPLICIT_ACCESSW entries[3]{};
    for (int i = 0; i < 3; ++i) {
      entries[i].grfAccessPermissions = GENERIC_ALL;
      entries[i].grfAccessMode = SET_ACCESS;
      entries[i].grfInheritance = NO_INHERITANCE;
      entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
      entries[i].Trustee.TrusteeType = i == 2 ? TRUSTEE_IS_GROUP : TRUSTEE_IS_USER;
      entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    if (SetEntriesInAclW(3, entries, nullptr, &acl_) != ERROR_SUCCESS) {
      acl_ = nullptr;
      return;
    }
    // Protected: the folder's inheritable entries (Users may read) do not reach the file.
    if (!InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) || !SetSecurityDescriptorDacl(&sd_, TRUE, acl_, FALSE) ||
        !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return;
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &sd_;
    attributes_.bInheritHandle = FALSE;
    ready_ = true;
  }
  ~OwnerOnlyAcl() {
    if (acl_) LocalFree(acl_);
  }
  OwnerOnlyAcl(const OwnerOnlyAcl&) = delete;
  OwnerOnlyAcl& operator=(const OwnerOnlyAcl&) = delete;

  // nullptr when the list could not be built: nothing that holds a password is then written.
  SECURITY_ATTRIBUTES* Attributes() { return ready_ ? &attributes_ : nullptr; }
  PACL Acl() const { return ready_ ? acl_ : nullptr; }

 private:
  std::vector<unsigned char> user_;
  unsigned char system_[SECURITY_MAX_SID_SIZE]{};
  unsigned char admins_[SECURITY_MAX_SID_SIZE]{};
  PACL acl_ = nullptr;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

std::error_code LastError() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

// Writes the temporary whole and flushes it to the disk before it is renamed: a power loss after
// the rename must find the new contents, not an empty file.
std::error_code WriteTemporary(const fs::path& tmp, std::string_view bytes, SECURITY_ATTRIBUTES* security) {
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, security, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  std::error_code ec;
  for (size_t done = 0; done < bytes.size() && !ec;) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr))
      ec = LastError();
    else if (written == 0)
      ec = std::make_error_code(std::errc::io_error);
    done += written;
  }
  if (!ec && !FlushFileBuffers(h)) ec = LastError();
  if (!CloseHandle(h) && !ec) ec = LastError();
  if (ec) DeleteFileW(tmp.c_str());
  return ec;
}

}  // namespace
#endif

std::error_code WriteFileAtomically(const fs::path& path, std::string_view bytes, FileAccess access) {
  const fs::path tmp = TempNameFor(path);
#ifdef _WIN32
  OwnerOnlyAcl ownerOnly;
  SECURITY_ATTRIBUTES* security = nullptr;
  if (access == FileAccess::OwnerOnly && !(security = ownerOnly.Attributes()))
    return std::make_error_code(std::errc::permission_denied);
  if (std::error_code ec = WriteTemporary(tmp, bytes, security)) return ec;
  // A reader that holds the file open without delete sharing (a viewer, a virus scanner) blocks
  // the rename: a passing holder is given a moment. The file is never rewritten in place, which a
  // power loss could leave half written: the save fails and says so, and the file stays whole.
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION) break;
    Sleep(50);
  }
  DeleteFileW(tmp.c_str());
  return std::error_code(static_cast<int>(error), std::system_category());
#else
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  // The umask may have narrowed the mode further; owner-only must be exact either way.
  if (access == FileAccess::OwnerOnly) ::fchmod(fd, 0600);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      ::unlink(tmp.c_str());
      return ec;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(tmp.c_str());
    return ec;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(tmp.c_str());
    return ec;
  }
  return {};
#endif
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  // A folder opens as a stream here and claims a size no memory holds.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size > 0) {
    data.resize(static_cast<size_t>(size));
    in.seekg(0, std::ios::beg);
    in.read(data.data(), size);
    if (!in) return std::nullopt;
  }
  return data;
}

std::error_code KeepDamagedCopy(const fs::path& path, fs::path* copy) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return ec;
  const auto bytes = ReadWholeFile(path);
  if (!bytes) return std::make_error_code(std::errc::io_error);
  for (int n = 1; n <= 999; ++n) {
    fs::path candidate = path;
    candidate += ".bad" + (n > 1 ? std::to_string(n) : std::string());
    if (fs::exists(candidate, ec)) {
      if (ReadWholeFile(candidate) == bytes) {  // kept already
        if (copy) *copy = candidate;
        return {};
      }
      continue;
    }
    // Such files may hold passwords.
    if ((ec = WriteFileAtomically(candidate, *bytes, FileAccess::OwnerOnly))) return ec;
    if (copy) *copy = candidate;
    return {};
  }
  return std::make_error_code(std::errc::file_exists);
}

void RestrictToOwner(const fs::path& path) {
#ifndef _WIN32
  ::chmod(path.c_str(), 0600);
#else
  OwnerOnlyAcl ownerOnly;
  if (PACL acl = ownerOnly.Acl())
    SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr);
#endif
}

}  // namespace orv::platform

namespace orv::platform {

std::filesystem::path ProgramPath() {
  std::error_code ec;
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  return std::filesystem::path(buf);
#else
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
#endif
}

}  // namespace orv::platform

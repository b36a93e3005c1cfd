#include "platform/files.h"

#include <atomic>
#include <cstdio>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orv::platform {
namespace fs = std::filesystem;

namespace {
std::atomic<unsigned> g_tempCounter{0};

fs::path TempNameFor(const fs::path& path) {
  fs::path tmp = path;
#ifdef _WIN32
  unsigned long pid = GetCurrentProcessId();
#else
  unsigned long pid = static_cast<unsigned long>(getpid());
#endif
  tmp += ".tmp" + std::to_string(pid) + "_" + std::to_string(g_tempCounter++);
  return tmp;
}
}  // namespace

std::error_code WriteFileAtomically(const fs::path& path, std::string_view bytes, FileAccess access) {
  const fs::path tmp = TempNameFor(path);
#ifdef _WIN32
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::make_error_code(std::errc::io_error);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return std::make_error_code(std::errc::io_error);
    }
  }
  (void)access;
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  }
  return {};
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

void RestrictToOwner(const fs::path& path) {
#ifndef _WIN32
  ::chmod(path.c_str(), 0600);
#else
  (void)path;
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

#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <filesystem>

#include "platform/tests/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace orv::platform;

using orv::testing::ScopedTestDir;

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  ScopedTestDir dir;
  const fs::path& d = dir.path();
  fs::path f = d / "data.txt";
  ASSERT_FALSE(WriteFileAtomically(f, "first version, longer"));
  ASSERT_FALSE(WriteFileAtomically(f, "second"));
  EXPECT_EQ(ReadWholeFile(f).value(), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
}

// A folder where a file is looked for (a name taken by a folder) reads as no file, and a save
// over it fails and leaves it.
TEST(Files, AFolderInAFilesPlaceIsNoFile) {
  ScopedTestDir dir;
  const fs::path f = dir.path() / "cnf.ini";
  fs::create_directories(f / "held");
  EXPECT_FALSE(ReadWholeFile(f).has_value());
  EXPECT_TRUE(WriteFileAtomically(f, "new"));
  EXPECT_TRUE(fs::is_directory(f / "held"));
}

#ifdef _WIN32
// The file is never rewritten in place, which a power loss could leave half written: a holder
// that keeps the rename from happening (open without delete sharing, as viewers and virus
// scanners may) makes the save fail and say so, and the file stays whole as it was.
TEST(Files, ASaveThatAHolderBlocksFailsAndLeavesTheFileWhole) {
  ScopedTestDir dir;
  const fs::path f = dir.path() / "SET4TM.cfg";
  ASSERT_FALSE(WriteFileAtomically(f, "old contents of the file"));
  for (DWORD share : {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}, DWORD{FILE_SHARE_READ}}) {
    SCOPED_TRACE(share);
    HANDLE holder = CreateFileW(f.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteFileAtomically(f, "new"));
    CloseHandle(holder);
    EXPECT_EQ(ReadWholeFile(f).value_or("?"), "old contents of the file");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
  }
  // Once the holder has let go, the save goes through.
  EXPECT_FALSE(WriteFileAtomically(f, "new"));
  EXPECT_EQ(ReadWholeFile(f).value_or("?"), "new");
}

// The SIDs a DACL allows, in order, and whether it is protected from the folder's entries.
struct AclSeen {
  bool read = false, isProtected = false, allAllowFull = true;
  std::vector<std::vector<unsigned char>> sids;
};
AclSeen ReadAcl(const fs::path& f) {
  AclSeen seen;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(f.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
      ERROR_SUCCESS)
    return seen;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  seen.isProtected = (control & SE_DACL_PROTECTED) != 0;
  seen.read = dacl != nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      seen.allAllowFull = false;
      continue;
    }
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS) seen.allAllowFull = false;
    PSID sid = &allowed->SidStart;
    const auto* b = static_cast<unsigned char*>(sid);
    seen.sids.emplace_back(b, b + GetLengthSid(sid));
  }
  LocalFree(sd);
  return seen;
}

std::vector<unsigned char> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

std::vector<unsigned char> CurrentUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const auto* b = static_cast<unsigned char*>(sid);
  return {b, b + GetLengthSid(sid)};
}

// A file that holds a password gets its own access list: the current user, SYSTEM (a service
// still reads it) and the Administrators, nothing inherited from the folder, where every user
// may read.
TEST(Files, OwnerOnlyFilesAreNotReadableByOthers) {
  ScopedTestDir dir;
  const fs::path secret = dir.path() / "cnf.ini", plain = dir.path() / "SET4TM.val";
  ASSERT_FALSE(WriteFileAtomically(secret, "[pwd]\r\npwd=s3cret\r\n", FileAccess::OwnerOnly));
  ASSERT_FALSE(WriteFileAtomically(plain, "1\r\n"));
  EXPECT_EQ(ReadWholeFile(secret).value_or("?"), "[pwd]\r\npwd=s3cret\r\n") << "the owner reads it";
  const AclSeen seen = ReadAcl(secret);
  ASSERT_TRUE(seen.read);
  const auto everyone = WellKnownSid(WinWorldSid);
  auto has = [](const AclSeen& acl, const std::vector<unsigned char>& sid) {
    return std::find(acl.sids.begin(), acl.sids.end(), sid) != acl.sids.end();
  };
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    // Wine keeps no access list of a file: it turns the one given into Unix permissions and shows
    // those as a list. What it can show: nobody else may read the file, while an ordinary file
    // stays readable by everyone.
    EXPECT_FALSE(has(seen, everyone));
    EXPECT_TRUE(has(ReadAcl(plain), everyone));
    return;
  }
  EXPECT_TRUE(seen.isProtected);
  EXPECT_TRUE(seen.allAllowFull);
  EXPECT_EQ(seen.sids, (std::vector<std::vector<unsigned char>>{CurrentUserSid(), WellKnownSid(WinLocalSystemSid),
                                                                WellKnownSid(WinBuiltinAdministratorsSid)}));
  EXPECT_FALSE(ReadAcl(plain).isProtected) << "an ordinary file keeps what its folder gives";

  // A file written before gets the same list.
  RestrictToOwner(plain);
  EXPECT_EQ(ReadAcl(plain).sids, seen.sids);
  EXPECT_TRUE(ReadAcl(plain).isProtected);
}
#endif

TEST(Files, FailedWriteLeavesTheOldFile) {
  ScopedTestDir dir;
  const fs::path& d = dir.path();
  fs::path f = d / "data.txt";
  ASSERT_FALSE(WriteFileAtomically(f, "kept"));
  EXPECT_TRUE(WriteFileAtomically(d / "missing_dir" / "x.txt", "lost"));
  EXPECT_EQ(ReadWholeFile(f).value(), "kept");
}

#ifndef _WIN32
TEST(Files, OwnerOnlyFilesAreNotReadableByOthers) {
  ScopedTestDir dir;
  fs::path f = dir.path() / "secret.cfg";
  ASSERT_FALSE(WriteFileAtomically(f, "pw", FileAccess::OwnerOnly));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

TEST(Files, TemporariesOfEndedWritersAreRemovedAndNoOtherFile) {
  ScopedTestDir dir;
  const fs::path& d = dir.path();
  fs::create_directories(d / "profils" / "2024" / "03");
  // No process has this id on either host.
  const std::string dead = ".tmp2147483647_0";
#ifdef _WIN32
  const std::string self = ".tmp" + std::to_string(GetCurrentProcessId()) + "_0";
#else
  const std::string self = ".tmp" + std::to_string(getpid()) + "_0";
#endif
  const fs::path stale[] = {d / ("cnf.ini" + dead), d / ("SET4TM.val" + dead), d / "profils" / "2024" / "03" / ("M1_pr1.txt" + dead)};
  const fs::path kept[] = {d / "cnf.ini", d / ("cnf.ini" + self), d / "notes.tmp", d / "a.tmp12_", d / "b.tmpx_1",
                           d / ".tmp5_1", d / "profils" / "2024" / "03" / "M1_pr1.txt"};
  for (const auto& f : stale) ASSERT_FALSE(WriteFileAtomically(f, "pwd=s3cret"));
  for (const auto& f : kept) ASSERT_FALSE(WriteFileAtomically(f, "x"));

  EXPECT_EQ(RemoveStaleTemporaries(d), 2u);
  EXPECT_FALSE(fs::exists(stale[0]));
  EXPECT_TRUE(fs::exists(stale[2])) << "subfolders only when asked";
  EXPECT_EQ(RemoveStaleTemporaries(d, true), 1u);
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f << ": not a temporary of an ended writer";
  EXPECT_EQ(RemoveStaleTemporaries(d / "no such folder", true), 0u);
}

// A process id is used again, after a reboot even by the same service: a temporary whose
// recorded writer id belongs to a process that started after the temporary was written is
// removed (a copy of cnf.ini with its password must not stay for ever). The temporaries of the
// running process stay.
TEST(Files, TemporariesOlderThanTheProcessNowUsingTheirIdAreRemoved) {
  ScopedTestDir dir;
  const fs::path& d = dir.path();
#ifdef _WIN32
  const std::vector<unsigned long> live = {GetCurrentProcessId()};
#else
  // This process, and its parent: another live process.
  const std::vector<unsigned long> live = {static_cast<unsigned long>(getpid()), static_cast<unsigned long>(getppid())};
#endif
  std::vector<fs::path> old, fresh;
  for (unsigned long pid : live) {
    old.push_back(d / ("cnf.ini.tmp" + std::to_string(pid) + "_7"));
    fresh.push_back(d / ("SET4TM.val.tmp" + std::to_string(pid) + "_8"));
  }
  for (const auto& f : old) {
    ASSERT_FALSE(WriteFileAtomically(f, "[pwd]\r\npwd=s3cret\r\n"));
    // Written long before either process started (a run before the last reboot).
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  }
  for (const auto& f : fresh) ASSERT_FALSE(WriteFileAtomically(f, "x"));

  EXPECT_EQ(RemoveStaleTemporaries(d), old.size());
  for (const auto& f : old) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : fresh) EXPECT_TRUE(fs::exists(f)) << f << ": a temporary of a running writer";
}

TEST(Files, ProgramPathNamesThisTestProgram) {
  const fs::path p = ProgramPath();
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(p.stem().string(), "platform_tests");
  EXPECT_TRUE(fs::exists(p));
}

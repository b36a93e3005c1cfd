#pragma once
// File helpers with the guarantees the data files need: whole-file replacement that a crash
// can never leave half-written, and owner-only files for anything that holds a password.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orv::platform {

enum class FileAccess {
  Normal,     // readable by everybody, as ordinary data files are
  OwnerOnly,  // readable and writable by the owner only (files that hold passwords)
};

// Writes `bytes` to a temporary file beside `path` and renames it over `path`.
// On failure `path` is untouched and the error is returned.
std::error_code WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                    FileAccess access = FileAccess::Normal);

// Removes the temporary files WriteFileAtomically left in `folder` (and, when `recursive`, in
// its subfolders) when a process ended between writing and renaming: a crash, a kill -9.
// Temporaries of processes that still run are kept; a temporary last written before the process
// that now has its writer's id started belongs to an earlier process and goes too (ids are used
// again, also after a reboot). Returns how many files were removed.
size_t RemoveStaleTemporaries(const std::filesystem::path& folder, bool recursive = false);

// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// Keeps a copy of a file that could not be read before it is replaced, under the first free
// name of "<file>.bad", "<file>.bad2", ... beside it (`copy` gets that name). A missing file
// needs no copy. On failure nothing may replace the file.
std::error_code KeepDamagedCopy(const std::filesystem::path& path, std::filesystem::path* copy = nullptr);

// Full path of the running program file (empty when the system cannot tell).
std::filesystem::path ProgramPath();

// Narrows the permissions of an existing file to the owner (no-op where the host has no such bits).
void RestrictToOwner(const std::filesystem::path& path);

}  // namespace orv::platform

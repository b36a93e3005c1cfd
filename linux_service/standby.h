#pragma once
// The standby instance: a second copy of the program waits beside the running service and
// becomes the service when it finds itself alone. The process list, asked through pgrep, is the
// only coordination: no supervisor, no process-id file, no signals.
#include <sys/types.h>

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/clock.h"

namespace orv::svc {

// Starts the standby instance: `programPath` with the argument "-w", detached from us (never
// waited for, no terminal output, none of our descriptors, a session of its own, so the end of
// the terminal that started the service does not end it). Called on the main thread before
// the service detaches, so the launch cannot race the process's own end. Throws
// std::system_error when the program cannot be started.
void StartWatchdog(const std::string& programPath);

// Replaces this process by `programPath` without arguments: a standby that has found itself
// alone becomes the service as a first start does, with a new standby, and the process list
// then shows it as the service ("orvantad", not "orvantad -w"). Returns only when the program
// cannot be started, with the error.
std::system_error StartAnewAsService(const std::string& programPath);

// The process name the watch asks pgrep for: the file-name part of the program path.
std::string WatchedProcessName(const std::string& programPath);

// True when, of the listed process ids (pgrep's lines), only `ownPid` is a live copy of this
// program. `isLiveCopy` decides for each other id; ids are compared whole, never as substrings.
bool IsSoleInstance(const std::vector<std::string>& pgrepLines, pid_t ownPid,
                    const std::function<bool(pid_t)>& isLiveCopy);

// True when `pid` is not a zombie and runs the same program file as this process (`ownExe`),
// or a file started from the same path (a service still running the program an update has
// replaced). A process whose program cannot be looked at (another user's) counts as a copy:
// waiting is the safe side.
bool IsLiveCopyOfThisProgram(pid_t pid, const std::string& ownExe = "/proc/self/exe");

// Waits, asking the process list every 2 s, until this is the only live copy of the program.
void WaitUntilSoleInstance(const std::string& programPath, Clock& clock = SystemClock::Instance());

}  // namespace orv::svc

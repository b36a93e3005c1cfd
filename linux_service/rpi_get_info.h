#pragma once
// System utilities of the service: running a shell command and collecting what it prints, and
// time-stamped, levelled log lines on standard error (which is /dev/null once the service has
// detached, so they are seen only before).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace orv::svc {

enum t_ErrorLevel : unsigned {
  LOG_All = 0,
  LOG_DEBUG = 1,
  LOG_INFO = 2,
  Log_NOTICE = 3,
  Log_WARNING = 4,
  Log_ERROR = 5,
  Log_URGENT = 6,
  LOG_NONE = 7,  // given to call_external_prog: log nothing about the command
};

// "DBG", "INF", "SUC", "WRN", "ERR", "URG"; three blanks for any other level.
std::string_view LogLevelTag(unsigned level);

// "YYYY-MM-DD hh:mm:ss", the non-empty texts a and b each after a blank, " [c]" when c is not
// empty, then a blank, the level tag and a blank.
std::string LogLinePrefix(unsigned level, std::string_view a = {}, std::string_view b = {}, std::string_view c = {},
                          const Clock& clock = SystemClock::Instance());

// Where the log lines go (standard error unless a test redirects them).
void SetLogStream(std::FILE* stream);

// One line: the prefix, the text, CR, LF. Written when the level is not below the minimum (0).
void WriteLogLine(unsigned level, std::string_view text);
// Every line of `lines` through WriteLogLine, then a flush.
void LogStrings(unsigned level, const std::vector<std::string>& lines);

// Runs "/bin/sh -c cmdline", collects its standard output as lines into `output` and returns
// its exit status (-1 when no command ran; 128 + the signal for a command that was killed).
// A status other than 0 is logged with the output unless the level is LOG_NONE. Throws
// std::system_error when the shell cannot be started.
int call_external_prog(unsigned level, std::string_view cmdline, std::vector<std::string>& output);

}  // namespace orv::svc

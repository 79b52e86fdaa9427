// Standard error as the agent's log: each error one line of bounded length, and a log file that
// never grows past its limit, however long an outage lasts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// How large a line and the log file may grow.
struct LogLimits {
  size_t Line = 1024;    // bytes of one line, its line break not counted
  off_t File = 1 << 20;  // bytes of the log file, when the log is a regular file
};

// The one line that stands for `text`, without a line break. Control characters (U+0000 to
// U+001F, U+007F and U+0080 to U+009F) are written as the four characters \xhh (lower-case hex),
// one escape per byte, or as \r, \n and \t for CR, LF and tab; so is every byte that is not part
// of valid UTF-8. Everything else, backslashes included, is kept as it is. A result longer than
// `limit` bytes is cut at a character or escape boundary and ends with "…" (3 bytes), the whole
// at most `limit` bytes. Text "a", CR, LF, "b", byte FF -> a\r\nb\xff. `limit` is at least 3.
std::string boundedLine(std::string_view text, size_t limit);

// Writes boundedLine(text) and a line break to `fd` in one write, so that lines of several threads
// never mix; errors are ignored. When `fd` is a regular file that the line would take past
// limits.File bytes, the file is first renamed to its name plus ".1" (replacing an older one) and
// a new file of the same name and mode takes its place on `fd`. Writers of one file (threads or
// processes) take turns under the file's lock, each checking the size and writing its line, so
// that together they never take it past limits.File. When the file cannot be renamed or replaced
// (a deleted file, a directory without write access), or its lock is held elsewhere for more than
// a second, the line goes to the file as it is: logging never stops.
void writeLogLine(int fd, std::string_view text, const LogLimits& limits = {});

// Writes `text` as one line on standard error, the agent's log (writeLogLine with the default
// limits): at most 1024 bytes with control characters escaped, in one write, and a log file kept
// under 1 MiB. Errors are ignored.
void printErrorLine(std::string_view text);

}  // namespace korvane

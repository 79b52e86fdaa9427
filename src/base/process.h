// The process itself: whom it acts as, how many files it may open, what it inherited, and the
// helper programs it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvane {

// When the process runs as root and `stateDir` exists (links followed) and belongs to another
// user, makes the whole process that user, with the directory's group and no supplementary
// group, for good: files it then creates belong to the user that the agent runs as. Does nothing
// otherwise. Fails, having changed what it could, with
// "identité du propriétaire de <dir> (uid <u>, gid <g>): <call>: <reason>" or, when the change
// did not hold, "...: identité non vérifiée". Call it before any other thread exists.
Result<void> actAsOwnerOf(const std::string& stateDir);

// Raises the soft limit on open descriptors to the hard one, so that only the hard limit bounds
// the connections and files the agent holds at once. Failures leave the limit as it was.
void raiseOpenFileLimit();

// Closes every descriptor above standard error: those a parent left open by mistake (a pipe of
// the package manager, a lock). Call it first thing, before the process opens anything itself.
void closeInheritedDescriptors();

// A program to run, and its bounds.
struct ProgramRun {
  std::string Path{};                      // the executable; run directly, no shell involved
  std::vector<std::string> Environment{};  // the program's whole environment: "NAME=value" each
  std::chrono::steady_clock::time_point Deadline{};  // the program is killed when it passes
  size_t OutputCap = 0;  // output beyond this many bytes makes the run fail
};

// Runs run.Path (with itself as its only argument, standard input and standard error on
// /dev/null, no signal blocked, and SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGCHLD at their
// defaults) and returns what it printed on standard output.
// The program gets a process group of its own, which is killed whole when the run ends, so that a
// program killed for being late takes its children with it. Nothing starts once run.Deadline has
// passed. Fails with "<path>: délai dépassé" (the deadline passed first, before or during the run),
// "<path>: sortie de plus de <cap> octets", "<path>: code de sortie <n>", "<path>: tué par le
// signal <n>", or the platform's text for "pipe" or "posix_spawn <path>" (a missing program:
// "posix_spawn /x: No such file or directory").
Result<std::string> runProgram(const ProgramRun& run);

}  // namespace korvane

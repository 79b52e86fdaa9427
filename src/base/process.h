// The process itself: whom it acts as, how many files it may open, what it inherited.
#pragma once

#include <string>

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

}  // namespace korvane

/*
 * Gives the process-wide objects their single definition, default-initialised at start-up.
 */
#include "web/shared_state.h"

namespace korvane {

WakeChannel heartbeatWake;
WebEnrollment webEnrollment;
ReleaseCache releaseCache;

}  // namespace korvane

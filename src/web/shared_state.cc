#include "web/shared_state.h"

namespace korvane {

WakeChannel heartbeatWake;

}  // namespace korvane

// The agent's version, shared by heartbeats, the status API and the release check.
#pragma once

#include <string_view>

namespace korvane {

// The agent_version of every heartbeat, the version of the status API and the base of the
// release comparison.
inline constexpr std::string_view agentVersion = "0.5.1";

}  // namespace korvane

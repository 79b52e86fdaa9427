// Environment reads where an empty variable counts as unset.
#pragma once

#include <optional>
#include <string>

namespace korvane {

// The variable's value, or none when it is unset or empty.
std::optional<std::string> getEnv(const char* name);

// The variable's value, or `fallback` when it is unset or empty.
std::string envOr(const char* name, std::string fallback);

// The state directory: KORVANE_HOME_STATE_DIR, or "/var/packages/KorvaneHome/var" when that is
// unset or empty. Read again on every call.
std::string stateDir();

// The machine's host name as the system gives it, or "NAS Synology" when the system reports an
// error. Never fails.
std::string hostname();

}  // namespace korvane

/*
 * Reads settings from the process environment, with getEnv deciding what counts as set for envOr
 * and stateDir, and asks the kernel for the host name.
 */
#include "base/env.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace korvane {

std::optional<std::string> getEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  // Copied, since a later setenv may change the storage that getenv points into.
  return std::string(value);
}

std::string envOr(const char* name, std::string fallback) {
  return getEnv(name).value_or(std::move(fallback));
}

std::string stateDir() { return envOr("KORVANE_HOME_STATE_DIR", "/var/packages/KorvaneHome/var"); }

std::string hostname() {
  utsname names{};
  if (uname(&names) != 0) return "NAS Synology";
  return names.nodename;
}

}  // namespace korvane

/*
 * Copies values out of the process environment, so that callers hold strings of their own.
 */
#include "base/environment.h"

#include <unistd.h>

#include <cstdlib>

namespace korvane {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  // A null pointer marks the end of environ.
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace korvane

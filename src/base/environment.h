// The process environment, read in this one place: by the settings and by the CGI request, each
// once at start.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane {

// The value of the variable `name`, or none when it is unset or empty.
std::optional<std::string> environmentValue(const char* name);

// Every variable of the environment as "NAME=value", in the environment's order.
std::vector<std::string> environmentEntries();

}  // namespace korvane

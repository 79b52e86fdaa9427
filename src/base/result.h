// Result<T>: the one way a fallible operation reports its outcome.
#pragma once

#include <expected>
#include <string>

namespace korvane {

// A value, or an error text. Errors are plain texts: French phrases of our own, or the platform's
// words passed through unchanged ("open /x: No such file or directory").
template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the failing side: `return fail("volume invalide: " + entry);`
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace korvane

// The command line: NUL bytes in the input separate the arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Starting with one empty argument keeps args[0] valid even for empty input; each NUL opens
  // another, so "a", NUL, NUL, "b" gives "a", "" and "b".
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  auto parsed = korvane::parseOptions(args, "nas");
  // A rejected command line must carry a message: kError with an empty text counts as a crash.
  if (parsed.Action == korvane::CommandLineAction::kError && parsed.Error.empty()) std::abort();
  (void)korvane::usageText(args[0], parsed.Values.Name);
  (void)korvane::quoteText(args[0]);
  return 0;
}

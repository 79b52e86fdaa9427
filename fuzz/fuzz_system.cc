// The system files the agent parses: /proc/meminfo, /proc/loadavg, /proc/uptime, DSM's KEY=value
// version file, version numbers, the volume list setting, and the text helpers under them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "measure/probes.h"
#include "measure/system_info.h"
#include "measure/system_paths.h"
#include "measure/volumes.h"
#include "web/release_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)korvane::parseMeminfo(text);
  (void)korvane::parseLoad(text);
  (void)korvane::parseReleaseValues(text);
  (void)korvane::parseInt64(text);
  (void)korvane::parseDouble(text);
  for (auto field : korvane::fields(text)) (void)korvane::trim(field);
  for (size_t i = 0; i < text.size();) {
    auto c = korvane::decodeUtf8(text, i);
    if (c.Length > 4) std::abort();
    i += c.Length > 0 ? c.Length : 1;
  }
  size_t half = size / 2;
  (void)korvane::compareVersions(text.substr(0, half), text.substr(half));
  (void)korvane::volumeSpec(text, {std::string(text.substr(0, half)), "/volume1"});
  (void)korvane::volumes(text);
  (void)korvane::parseUptime(text);
  return 0;
}

#include "state/latest_record.h"

namespace korvane {

void LatestRecord::keep(std::string_view json, bool sent) {
  std::lock_guard lock(Lock);
  // Copied into the room kept since start, so that a tick allocates nothing here that outlives it.
  Record.Json.assign(json);
  Record.Sent = sent;
  Present = true;
}

std::optional<KeptRecord> LatestRecord::kept() const {
  std::lock_guard lock(Lock);
  if (!Present) return std::nullopt;
  return Record;
}

}  // namespace korvane

#include "state/latest_record.h"

namespace korvane {

void keepRecord(LatestRecord& latest, std::string_view json, bool sent) {
  std::lock_guard lock(latest.Lock);
  // Copied into the room kept since start, so that a tick allocates nothing here that outlives it.
  latest.Record.Json.assign(json);
  latest.Record.Sent = sent;
  latest.Present = true;
}

std::optional<KeptRecord> getKeptRecord(const LatestRecord& latest) {
  std::lock_guard lock(latest.Lock);
  if (!latest.Present) return std::nullopt;
  return latest.Record;
}

}  // namespace korvane

/*
 * Folds the result of each heartbeat tick into one lasting outcome and writes it as JSON.
 * afterTick computes the next outcome from the previous one without locking; recordTick and
 * getHeartbeatOutcome wrap the shared value in its lock, and readers get a copy.
 */
#include "service/heartbeat_outcome.h"

#include "base/text.h"

namespace korvane {

namespace {

std::string_view stateName(heartbeatState state) {
  switch (state) {
    case heartbeatState::kOk:
      return "ok";
    case heartbeatState::kFailing:
      return "failing";
    case heartbeatState::kWaiting:
      break;
  }
  return "waiting";
}

}  // namespace

heartbeatOutcome afterTick(const heartbeatOutcome& before, const Result<void>& tick,
                           std::chrono::system_clock::time_point endedAt) {
  // A success starts afresh, dropping the error and the start of the failure.
  if (tick) return {.State = heartbeatState::kOk, .LastSuccessAt = endedAt};
  // A run of failures keeps its first time: failures ending at 10:00 and 10:03 both give 10:00,
  // until a success ends the run.
  return {.State = heartbeatState::kFailing,
          .LastSuccessAt = before.LastSuccessAt,
          .FailingSince = before.State == heartbeatState::kFailing ? before.FailingSince : endedAt,
          .Error = std::string(cutAtCharacter(tick.error(), kHeartbeatErrorLimit))};
}

void writeJson(JsonWriter& writer, const heartbeatOutcome& outcome) {
  writer.beginObject();
  writer.key("state");
  writer.string(stateName(outcome.State));
  if (outcome.LastSuccessAt) {
    writer.key("last_success_at");
    writer.string(formatUtcSeconds(*outcome.LastSuccessAt));
  }
  if (outcome.State == heartbeatState::kFailing) {
    if (outcome.FailingSince) {
      writer.key("failing_since");
      writer.string(formatUtcSeconds(*outcome.FailingSince));
    }
    writer.key("error");
    writer.string(outcome.Error);
  }
  writer.endObject();
}

void recordTick(LatestHeartbeat& latest, const Result<void>& tick,
                std::chrono::system_clock::time_point endedAt) {
  std::lock_guard lock(latest.Lock);
  latest.Outcome = afterTick(latest.Outcome, tick, endedAt);
}

heartbeatOutcome getHeartbeatOutcome(const LatestHeartbeat& latest) {
  std::lock_guard lock(latest.Lock);
  return latest.Outcome;
}

}  // namespace korvane

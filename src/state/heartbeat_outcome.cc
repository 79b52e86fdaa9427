#include "state/heartbeat_outcome.h"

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

heartbeatOutcome afterTick(const heartbeatOutcome& before, const Fallible<void>& tick,
                           std::chrono::system_clock::time_point endedAt,
                           std::string_view publicId) {
  if (tick) {
    return {
        .State = heartbeatState::kOk, .LastSuccessAt = endedAt, .PublicID = std::string(publicId)};
  }
  return {.State = heartbeatState::kFailing,
          .LastSuccessAt = before.LastSuccessAt,
          .FailingSince = before.State == heartbeatState::kFailing ? before.FailingSince : endedAt,
          .Error = std::string(cutAtCharacter(tick.error().Text, kHeartbeatErrorLimit)),
          .Kind = tick.error().Kind,
          .HttpStatus = tick.error().HttpStatus,
          .PublicID = std::string(publicId)};
}

bool credentialsRefused(const heartbeatOutcome& outcome, std::string_view publicId) {
  return outcome.State == heartbeatState::kFailing && outcome.Kind == FailureKind::kRefused &&
         outcome.PublicID == publicId;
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
    writer.key("kind");
    writer.string(failureKindName(outcome.Kind.value_or(FailureKind::kOther)));
  }
  writer.endObject();
}

void LatestHeartbeat::recordTick(const Fallible<void>& tick,
                                 std::chrono::system_clock::time_point endedAt,
                                 std::string_view publicId) {
  std::lock_guard lock(Lock);
  heartbeatOutcome next = afterTick(Outcome, tick, endedAt, publicId);
  // Copied into the room the error has kept since start rather than moved in: a text that lives
  // until the next tick, allocated anew while a failed tick's large buffers are still held, could
  // come to rest above them and keep the heap from giving their memory back.
  Outcome.State = next.State;
  Outcome.LastSuccessAt = next.LastSuccessAt;
  Outcome.FailingSince = next.FailingSince;
  Outcome.Error.assign(next.Error);
  Outcome.Kind = next.Kind;
  Outcome.HttpStatus = next.HttpStatus;
  // The same id at every tick: after the first, it takes no new room either.
  Outcome.PublicID.assign(next.PublicID);
}

heartbeatOutcome LatestHeartbeat::outcome() const {
  std::lock_guard lock(Lock);
  return Outcome;
}

}  // namespace korvane

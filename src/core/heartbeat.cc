/*
 * Gathers the measurements into one heartbeat record, renders it as JSON and posts it under the
 * device's credentials. makeHeartbeat stops at the first collector that fails, while a missing
 * latency leaves only a null in the record. Assembly and sending are separate steps joined by the
 * JSON text, so sendHeartbeat never sees the record itself. The credentials are read only when
 * sending, so a record can be built and shown on a device that is not paired.
 */
#include "core/heartbeat.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "service/credentials.h"
#include "service/service_client.h"

namespace korvane {

void writeJson(JsonWriter& writer, const updateState& record) {
  writer.beginObject();
  writer.key("status");
  writer.string(record.Status);
  writer.key("available_count");
  writer.nullableInteger(record.AvailableCount);
  writer.key("security_count");
  writer.nullableInteger(record.SecurityCount);
  writer.key("reboot_required");
  writer.nullableBoolean(record.RebootRequired);
  writer.key("checked_at");
  writer.nullableString(record.CheckedAt);
  writer.endObject();
}

void writeJson(JsonWriter& writer, const connectivityState& record) {
  writer.beginObject();
  writer.key("api_latency_ms");
  writer.nullableInteger(record.APILatencyMS);
  writer.endObject();
}

// The calls fix the order of the members in the output, and each key must be followed by exactly
// one value. A field added to the record is not sent until it is written here too.
void writeJson(JsonWriter& writer, const heartbeat& record) {
  writer.beginObject();
  writer.key("request_id");
  writer.string(record.RequestID);
  writer.key("sequence");
  writer.integer(record.Sequence);
  writer.key("sent_at");
  writer.string(record.SentAt);
  writer.key("agent_version");
  writer.string(record.AgentVersion);
  writer.key("uptime_seconds");
  writer.integer(record.UptimeSeconds);
  writer.key("volumes");
  writer.beginArray();
  for (const volumeState& volume : record.Volumes) writeJson(writer, volume);
  writer.endArray();
  writer.key("temperature_celsius");
  writer.nullableNumber(record.TemperatureCelsius);
  writer.key("backup");
  // An absent backup is written as null rather than left out, so the set of members stays the same
  // in every record.
  if (record.Backup) {
    writeJson(writer, *record.Backup);
  } else {
    writer.null();
  }
  writer.key("system");
  writeJson(writer, record.System);
  writer.key("updates");
  writeJson(writer, record.Updates);
  writer.key("connectivity");
  writeJson(writer, record.Connectivity);
  writer.endObject();
}

std::string heartbeatJson(const heartbeat& record, int indent) {
  JsonWriter writer(indent);
  writeJson(writer, record);
  return std::move(writer.Out);
}

// The buffer of 40 holds the 36 characters and the final zero in both forms.
std::string uuid() {
  unsigned char b[16];
  ssize_t got = ::getrandom(b, sizeof b, 0);
  char text[40];
  // An error (-1) and a short read both end here, so partly filled bytes are never used.
  if (got != static_cast<ssize_t>(sizeof b)) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    // The mask keeps the number within 12 hexadecimal digits, so the last group cannot grow
    // longer.
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx", nanos & 0xFFFFFFFFFFFFull);
    return text;
  }
  // The high four bits of byte 6 become the version, and the top two bits of byte 8 the variant:
  // 0xAB turns into 0x4B, and 0xE5 into 0xA5.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

Result<heartbeat> makeHeartbeat(const ServiceLink& service, bool measureLatency,
                                const HeartbeatSources& sources) {
  const Settings& settings = service.Settings;
  heartbeat record;
  // The number is taken before anything is measured, so a failure further down leaves a gap in the
  // sequence instead of a number used twice.
  auto sequence = sources.Sequence(sequencePath(settings));
  if (!sequence) return fail(sequence.error());
  record.Sequence = *sequence;

  auto up = uptime(sources.Paths);
  if (!up) return fail(up.error());
  record.UptimeSeconds = *up;

  auto measured = volumes(detectedVolumeSpec(settings.Volumes, sources.Paths));
  if (!measured) return fail(measured.error());
  record.Volumes = std::move(*measured);

  auto backupFreshness = backup(settings.BackupMarker, settings.BackupMaxAge, sources.Now());
  if (!backupFreshness) return fail(backupFreshness.error());
  record.Backup = std::move(*backupFreshness);

  if (measureLatency) {
    record.Connectivity.APILatencyMS = sources.Latency(service);
  }

  record.RequestID = uuid();
  // The clock is read again here, after the latency call, so a slow call does not make the time
  // stamp older than the record.
  record.SentAt = formatUtcSeconds(sources.Now());
  record.TemperatureCelsius = temperature(settings.ThermalFile);
  record.System = systemInformation(sources.Paths);
  return record;
}

Fallible<void> sendHeartbeat(const ServiceLink& service, const std::string& body,
                             std::string& sentUnder) {
  // Cleared first, so that a string reused by the caller cannot keep the id of an earlier send
  // when loading fails.
  sentUnder.clear();
  auto identity = loadCredentials(service.Settings);
  if (!identity) return failWith(FailureKind::kLocal, std::move(identity.error()));
  // Set before the request, so the caller learns which identity was used even when the request
  // fails.
  sentUnder = identity->PublicID;
  // The public id goes into the path as stored: the service hands it out and expects it back.
  return request(service, "POST",
                 "/api/korvane-home/v1/devices/" + identity->PublicID + "/heartbeats",
                 identity->Token, body);
}

}  // namespace korvane

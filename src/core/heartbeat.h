// The heartbeat record, its exact JSON form, and its assembly from the measurements.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "base/settings.h"
#include "base/version.h"
#include "core/sequence.h"
#include "measure/probes.h"
#include "measure/system_info.h"
#include "measure/system_paths.h"
#include "measure/volumes.h"
#include "service/latency_probe.h"
#include "service/service_client.h"

namespace korvane {

// The update block. The agent declares it for the service and always sends the same values.
struct updateState {
  std::string Status = "unknown";           // always "unknown"
  std::optional<int64_t> AvailableCount{};  // always null
  std::optional<int64_t> SecurityCount{};   // always null
  std::optional<bool> RebootRequired{};     // always null
  std::optional<std::string> CheckedAt{};   // always null
  bool operator==(const updateState&) const = default;
};

struct connectivityState {
  std::optional<int64_t>
      APILatencyMS{};  // health call duration in ms; null when not measured or failed
  bool operator==(const connectivityState&) const = default;
};

// One status report of the NAS, built afresh for every tick.
struct heartbeat {
  std::string RequestID{};                     // fresh uuid() for every record
  int64_t Sequence = 0;                        // number taken from the sequence file
  std::string SentAt{};                        // assembly time, UTC, "2025-06-01T08:30:00Z"
  std::string AgentVersion{agentVersion};      // always agentVersion
  int64_t UptimeSeconds = 0;                   // seconds since boot
  std::vector<volumeState> Volumes{};          // in spec order; written [] when empty
  std::optional<double> TemperatureCelsius{};  // null when no reading
  std::optional<backupState> Backup{};         // null when no backup marker is configured
  systemState System{};                        // operating-system and hardware facts
  updateState Updates{};                       // the fixed block
  connectivityState Connectivity{};            // service latency
  bool operator==(const heartbeat&) const = default;
};

// Writes every member in field order; absent optionals as null.
void writeJson(JsonWriter& writer, const updateState& record);
void writeJson(JsonWriter& writer, const connectivityState& record);
void writeJson(JsonWriter& writer, const heartbeat& record);

// The record as JSON text: compact with indent 0 (the body sent to the service), or indented by
// two blanks per level with indent 2 (the dry-run copy, without a final line break).
std::string heartbeatJson(const heartbeat& record, int indent);

// A random version-4 UUID in its 36-character form ("0b8f...-4...-a..."); when the random source
// fails, "00000000-0000-4000-8000-" followed by the low 48 bits of the clock's nanoseconds.
std::string uuid();

// Where makeHeartbeat takes its number, reads the system, the clock and the service's latency;
// tests replace them.
struct HeartbeatSources {
  SystemPaths Paths;                                                                // system files
  std::chrono::system_clock::time_point (*Now)() = std::chrono::system_clock::now;  // wall clock
  std::optional<int64_t> (*Latency)(const ServiceLink&) = apiLatency;  // the timed health call
  // The next number from the sequence file's path: the file alone, locked, for -once and
  // -dry-run; the running agent's counter (takeSequence) for the running agent.
  std::function<Result<int64_t>(const std::string&)> Sequence = [](const std::string& path) {
    return nextSequence(path);
  };
};

// Builds one heartbeat from service.Settings: sequence number (in StateDir), uptime, volumes
// (Volumes or those detected), backup (BackupMarker and BackupMaxAge), latency (only when
// `measureLatency`, a call through `service`), request id, time stamp, temperature (ThermalFile)
// and system facts, in that order. Fails with the first collector's error unchanged; a number
// already taken stays taken.
Result<heartbeat> makeHeartbeat(const ServiceLink& service, bool measureLatency,
                                const HeartbeatSources& sources = {});

// Posts `body`, a record's compact JSON (heartbeatJson(record, 0)), to the service under the
// device's credentials, loaded afresh, and sets `sentUnder` to their public id ("" when they
// cannot be loaded). Fails with the credentials error (kLocal; nothing is sent) or the request's
// error; any 2xx succeeds.
Fallible<void> sendHeartbeat(const ServiceLink& service, const std::string& body,
                             std::string& sentUnder);

}  // namespace korvane

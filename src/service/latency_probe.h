// The latency probe of every heartbeat: how long one call to the service's health endpoint takes.
#pragma once

#include <cstdint>
#include <optional>

#include "service/service_client.h"

namespace korvane {

// The duration of one GET /health.php to the service, in whole milliseconds (0 to 60000),
// measured on the monotonic clock around the whole call. None when the call fails in any way;
// the failure is not reported.
std::optional<int64_t> apiLatency(const ServiceLink& service);

}  // namespace korvane

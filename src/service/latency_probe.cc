/*
 * Times one whole service request, including any new connection the calling thread has to open.
 */
#include "service/latency_probe.h"

#include <algorithm>
#include <chrono>

namespace korvane {

std::optional<int64_t> apiLatency(const ServiceLink& service) {
  auto started = std::chrono::steady_clock::now();
  // With no decoder passed, any 2xx answer counts, whatever its body holds.
  if (!request(service, "GET", "/health.php", "", std::nullopt)) return std::nullopt;
  auto elapsed = std::chrono::steady_clock::now() - started;
  // The division drops the fraction: 12,900,000 ns gives 12.
  int64_t ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
  return std::clamp<int64_t>(ms, 0, 60000);
}

}  // namespace korvane

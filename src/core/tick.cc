#include "core/tick.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "core/heartbeat.h"

namespace korvane {

namespace {

// The record printed on standard output in a dry run, otherwise sent to the service and kept in
// `kept` with the send's outcome.
Result<void> buildAndDeliver(const Settings& settings, bool dryRun, LatestRecord& kept) {
  auto record = makeHeartbeat(settings, !dryRun);
  if (!record) return fail(record.error());
  if (dryRun) {
    std::string text = heartbeatJson(*record, 2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  std::string body = heartbeatJson(*record, 0);
  Result<void> sent = sendHeartbeat(settings, body);
  keepRecord(kept, body, sent.has_value());
  return sent;
}

long long threadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

}  // namespace

Result<void> heartbeatTick(const Settings& settings, const TickMode& mode, LatestHeartbeat& latest,
                           LatestRecord& record) {
  long long cpuAtStart = mode.PrintCpu ? threadCpuNanoseconds() : 0;
  // The record is kept before the outcome is recorded: a page that sees the outcome change finds
  // the record of that tick.
  Result<void> outcome = buildAndDeliver(settings, mode.DryRun, record);
  if (mode.PrintCpu) {
    printErrorLine("tick cpu_ns=" + std::to_string(threadCpuNanoseconds() - cpuAtStart));
  }
  if (!outcome) printErrorLine(outcome.error());
  recordTick(latest, outcome, std::chrono::system_clock::now());
  return outcome;
}

}  // namespace korvane

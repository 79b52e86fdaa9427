#include "core/tick.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/error_log.h"
#include "base/files.h"
#include "core/heartbeat.h"

namespace korvane {

namespace {

// The record printed on standard output in a dry run, otherwise sent to the service (under the
// public id it sets `sentUnder` to) and kept in `kept` with the send's outcome.
Fallible<void> buildAndDeliver(const ServiceLink& service, const TickMode& mode, TickMemory& memory,
                               LatestRecord& kept, std::string& sentUnder) {
  HeartbeatSources sources;
  const ReplaceWatch& watch = mode.SequenceWrite;
  sources.Sequence = [&watch](const std::string& path) { return nextSequence(path, watch); };
  if (mode.Running) {
    sources.Sequence = [&memory, &watch](const std::string& path) {
      return takeSequence(path, memory.Sequence, watch);
    };
  }
  auto record = makeHeartbeat(service, !mode.DryRun, sources);
  if (!record) return failWith(FailureKind::kLocal, std::move(record.error()));
  if (mode.DryRun) {
    // Nothing to tell of a failure: standard output is the user's terminal or pipe.
    (void)writeAll(STDOUT_FILENO, heartbeatJson(*record, 2) + "\n", "standard output");
    return {};
  }
  std::string body = heartbeatJson(*record, 0);
  Fallible<void> sent = sendHeartbeat(service, body, sentUnder);
  kept.keep(body, sent.has_value());
  return sent;
}

long long threadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

}  // namespace

Fallible<void> heartbeatTick(const ServiceLink& service, const TickMode& mode, TickMemory& memory,
                             LatestHeartbeat& latest, LatestRecord& record) {
  long long cpuAtStart = mode.PrintCpu ? threadCpuNanoseconds() : 0;
  // The record is kept before the outcome is recorded: a page that sees the outcome change finds
  // the record of that tick.
  std::string sentUnder;
  Fallible<void> outcome = buildAndDeliver(service, mode, memory, record, sentUnder);
  // A new TLS connection's handshake leaves some hundred kB of the heap free and resident, which
  // the agent would hold through the whole wait: it goes back to the system before the loop
  // sleeps (a few dozen pages faulted in again at the next handshake).
  malloc_trim(0);
  if (mode.PrintCpu) {
    printErrorLine("tick cpu_ns=" + std::to_string(threadCpuNanoseconds() - cpuAtStart));
  }
  if (printsTick(memory.Printed, outcome, std::chrono::steady_clock::now(), mode.FailureRepeat)) {
    printErrorLine(memory.Printed->Line);
  }
  latest.recordTick(outcome, std::chrono::system_clock::now(), sentUnder);
  return outcome;
}

}  // namespace korvane

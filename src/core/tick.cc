#include "core/tick.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/error_log.h"
#include "base/files.h"
#include "core/heartbeat.h"

namespace korvane {

namespace {

// The record printed on standard output in a dry run, otherwise sent to the service and kept in
// `kept` with the send's outcome.
Result<void> buildAndDeliver(const ServiceLink& service, const TickMode& mode, TickMemory& memory,
                             LatestRecord& kept) {
  HeartbeatSources sources;
  if (mode.Running) {
    sources.Sequence = [&memory](const std::string& path) {
      return takeSequence(path, memory.Sequence);
    };
  }
  auto record = makeHeartbeat(service, !mode.DryRun, sources);
  if (!record) return fail(record.error());
  if (mode.DryRun) {
    std::string text = heartbeatJson(*record, 2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  std::string body = heartbeatJson(*record, 0);
  Result<void> sent = sendHeartbeat(service, body);
  kept.keep(body, sent.has_value());
  return sent;
}

long long threadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// `line` with every run of digits that follows "after " taken out.
std::string withoutElapsedTimes(std::string_view line) {
  constexpr std::string_view kAfter = "after ";
  std::string kept;
  size_t at = 0;
  for (size_t found; (found = line.find(kAfter, at)) != std::string_view::npos;) {
    size_t digits = found + kAfter.size();
    kept.append(line.substr(at, digits - at));
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    at = digits;
  }
  kept.append(line.substr(at));
  return kept;
}

}  // namespace

bool sameFailure(std::string_view a, std::string_view b) {
  return a == b || withoutElapsedTimes(a) == withoutElapsedTimes(b);
}

bool printsTick(std::optional<PrintedFailure>& printed, const Result<void>& outcome,
                std::chrono::steady_clock::time_point now, std::chrono::milliseconds repeat) {
  if (outcome) {
    printed.reset();
    return false;
  }
  std::string line = boundedLine(outcome.error(), LogLimits{}.Line);
  if (printed && sameFailure(printed->Line, line) && now - printed->At < repeat) return false;
  printed = PrintedFailure{.Line = std::move(line), .At = now};
  return true;
}

Result<void> heartbeatTick(const ServiceLink& service, const TickMode& mode, TickMemory& memory,
                           LatestHeartbeat& latest, LatestRecord& record) {
  long long cpuAtStart = mode.PrintCpu ? threadCpuNanoseconds() : 0;
  // The record is kept before the outcome is recorded: a page that sees the outcome change finds
  // the record of that tick.
  Result<void> outcome = buildAndDeliver(service, mode, memory, record);
  if (mode.PrintCpu) {
    printErrorLine("tick cpu_ns=" + std::to_string(threadCpuNanoseconds() - cpuAtStart));
  }
  if (printsTick(memory.Printed, outcome, std::chrono::steady_clock::now(), mode.FailureRepeat)) {
    printErrorLine(memory.Printed->Line);
  }
  latest.recordTick(outcome, std::chrono::system_clock::now());
  return outcome;
}

}  // namespace korvane

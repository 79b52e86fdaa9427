// korvane-home-agent: the background agent, command-line pairing, and (from DSM) the CGI bridge.
#include <curl/curl.h>
#include <malloc.h>
#include <unistd.h>
#ifdef KORVANE_HOME_STATIC
#include <nss.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/text.h"
#include "core/heartbeat.h"
#include "core/heartbeat_loop.h"
#include "core/options.h"
#include "measure/system_info.h"
#include "service/enrollment.h"
#include "web/cgi_bridge.h"
#include "web/server.h"
#include "web/shared_state.h"

namespace korvane {
namespace {

void printLine(const std::string& text) {
  std::string line = text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// Ends the process at once: the web server and any background task end with it, and nothing
// is torn down in order.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The loopback port of the web server, which the CGI bridge talks to: 18791. Builds with test
// hooks take KORVANE_HOME_TEST_WEB_PORT instead, so that tests running many agents at once never
// compete for it.
uint16_t webPort() {
#ifdef KORVANE_HOME_TEST_HOOKS
  if (auto port = parseInt64(envOr("KORVANE_HOME_TEST_WEB_PORT", "18791"));
      port && *port >= 0 && *port <= 65535) {
    return static_cast<uint16_t>(*port);
  }
#endif
  return 18791;
}

// One heartbeat: printed on standard output in a dry run, otherwise sent to the service.
Result<void> heartbeatTick(bool dryRun) {
  auto record = makeHeartbeat(!dryRun);
  if (!record) return fail(record.error());
  if (dryRun) {
    std::string text = heartbeatJson(*record, 2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  return sendHeartbeat(*record);
}

int run(int argc, char** argv) {
  auto wake = makeWakeChannel();
  if (!wake) {
    printLine(wake.error());
    return 1;
  }
  heartbeatWake = *wake;

  // Run by DSM's web server as index.cgi: one exchange with the agent, whatever the command line.
  if (getEnv("GATEWAY_INTERFACE")) {
    std::chrono::milliseconds limit = std::chrono::seconds(25);
    DsmAuthPaths auth;
#ifdef KORVANE_HOME_TEST_HOOKS
    // Tests shorten the limit and bring stand-ins for DSM's helpers.
    if (auto test = parseInt64(envOr("KORVANE_HOME_TEST_CGI_LIMIT_MS", "25000"));
        test && *test > 0) {
      limit = std::chrono::milliseconds(*test);
    }
    auth.authenticate = envOr("KORVANE_HOME_TEST_DSM_AUTHENTICATE", auth.authenticate);
    auth.login = envOr("KORVANE_HOME_TEST_DSM_LOGIN", auth.login);
#endif
    runCGI(webPort(), limit, auth);
    return 0;
  }

  // The settings below concern the agent and -enroll only; the CGI role above runs on one thread
  // and looks up no host name.
  // Each thread that allocates may otherwise get a heap arena of its own (up to 8 per core),
  // which keeps its memory: the web server's concurrent handlers would grow the agent for good.
  mallopt(M_ARENA_MAX, 2);
#ifdef KORVANE_HOME_STATIC
  // A static executable must never load an NSS module from the NAS (built for another C
  // library): host names are looked up only in /etc/hosts and DNS, both built into this one.
  __nss_configure_lookup("hosts", "files dns");
#endif
  cpuCount();  // the processor count is fixed at start-up

  std::string program = argc > 0 ? argv[0] : "korvane-home-agent";
  std::string defaultName = hostname();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedCommandLine parsed = parseOptions(args, defaultName);
  if (parsed.Action == CommandLineAction::kHelp) {
    std::fputs(usageText(program, defaultName).c_str(), stderr);
    return 0;
  }
  if (parsed.Action == CommandLineAction::kError) {
    std::fputs((parsed.Error + "\n" + usageText(program, defaultName)).c_str(), stderr);
    return 2;
  }
  const Options& options = parsed.Values;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (options.Enroll) {
    if (auto paired = enroll(options.Name); !paired) {
      printLine(paired.error());
      return 1;
    }
    return 0;
  }

  auto heartbeatInterval = durationEnv("KORVANE_HOME_HEARTBEAT_SECONDS", 60, 30, 900);
  if (!heartbeatInterval) {
    printLine(heartbeatInterval.error());
    return 1;
  }
  auto retryInterval = durationEnv("KORVANE_HOME_RETRY_SECONDS", 30, 5, 300);
  if (!retryInterval) {
    printLine(retryInterval.error());
    return 1;
  }

  // The web server runs beside the loop for the life of the process; its failure is its own.
  // Its threads never take SIGINT or SIGTERM: those belong to the loop.
  ServerOptions server{.Port = webPort()};
  // Blocked here, before the thread exists, so that no signal can reach it in between; every
  // thread it starts inherits the blocked set.
  blockStopSignals();
  std::thread([server] { startWebServer(server); }).detach();

  auto stopFd = subscribeStopSignals();
  if (!stopFd) {
    printLine(stopFd.error());
    return 1;
  }
  LoopSettings settings{.heartbeatInterval = *heartbeatInterval,
                        .retryInterval = *retryInterval,
                        .singleTick = options.Once || options.DryRun};
  bool dryRun = options.DryRun;
  Tick tick = [dryRun] { return heartbeatTick(dryRun); };
#ifdef KORVANE_HOME_TEST_HOOKS
  // Benchmarks run many ticks in little time and time each one on the loop's own thread.
  if (auto ms = parseInt64(envOr("KORVANE_HOME_TEST_HEARTBEAT_MS", "")); ms && *ms > 0) {
    settings.heartbeatInterval = settings.retryInterval = std::chrono::milliseconds(*ms);
  }
  // Fault tests watch many failed ticks; this one shortens the wait after a failure alone.
  if (auto ms = parseInt64(envOr("KORVANE_HOME_TEST_RETRY_MS", "")); ms && *ms > 0) {
    settings.retryInterval = std::chrono::milliseconds(*ms);
  }
  if (getEnv("KORVANE_HOME_TEST_TICK_CPU")) {
    tick = [dryRun] {
      timespec start{}, end{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
      auto done = heartbeatTick(dryRun);
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
      printLine("tick cpu_ns=" + std::to_string((end.tv_sec - start.tv_sec) * 1'000'000'000LL +
                                                (end.tv_nsec - start.tv_nsec)));
      return done;
    };
  }
#endif
  return runHeartbeatLoop(settings, tick, heartbeatWake, *stopFd);
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) { korvane::endProcess(korvane::run(argc, argv)); }

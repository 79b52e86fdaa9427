// korvane-home-agent: the background agent, command-line pairing, and (from DSM) the CGI bridge.
#include <curl/curl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>
#ifdef KORVANE_HOME_STATIC
#include <nss.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/error_log.h"
#include "base/files.h"
#include "base/host.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/text.h"
#include "cgi/cgi_bridge.h"
#include "cgi/cgi_request.h"
#include "cgi/dsm_auth.h"
#include "core/agent_context.h"
#include "core/command_line_enrollment.h"
#include "core/heartbeat_loop.h"
#include "core/options.h"
#include "core/sequence.h"
#include "core/tick.h"
#include "measure/system_info.h"
#include "service/trust_store.h"
#include "web/api.h"
#include "web/door.h"
#include "web/http_server.h"

namespace korvane {
namespace {

#ifdef KORVANE_HOME_TEST_HOOKS
constexpr bool kTestHooks = true;
#else
constexpr bool kTestHooks = false;
#endif

// Ends the process at once: the web server and any background task end with it, and nothing
// is torn down in order.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Run by DSM's web server as index.cgi: one exchange with the agent, whatever the command line.
void runCgiRole(const CgiRequest& request) {
  // Without the intervals, reading the settings cannot fail.
  const Settings settings = readSettings({.TestHooks = kTestHooks}).value();
  runCGI(request, settings, webPort(settings), cgiLimit(settings), dsmAuthPaths(settings),
         PeerPaths{.Tables = socketTables(settings)});
}

int run(int argc, char** argv) {
  if (std::optional<CgiRequest> request = readCgiRequest()) {
    runCgiRole(*request);
    return 0;
  }
  // Whatever a parent left open (a pipe of the package manager, a lock) must not stay held for
  // the life of the agent: nothing of ours is open yet.
  closeInheritedDescriptors();

  AgentContext context;
  auto wake = makeWakeChannel();
  if (!wake) {
    printErrorLine(wake.error());
    return 1;
  }
  context.heartbeatWake = *wake;

  // The settings below concern the agent and -enroll only; the CGI role above runs on one thread
  // and looks up no host name.
  // Each thread that allocates may otherwise get a heap arena of its own (up to 8 per core),
  // which keeps its memory: the web server's concurrent handlers would grow the agent for good.
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold: every block of 128 KiB or more (a large answer of the service, its error
  // text) is mapped on its own and returned whole when freed. The allocator would otherwise raise
  // the threshold after the first such block and keep later ones in its heap, where the memory of
  // a failed tick could stay resident for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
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
    (void)writeAll(STDERR_FILENO, usageText(program, defaultName), "standard error");
    return 0;
  }
  if (parsed.Action == CommandLineAction::kError) {
    (void)writeAll(STDERR_FILENO, parsed.Error + "\n" + usageText(program, defaultName),
                   "standard error");
    return 2;
  }
  const Options& options = parsed.Values;

  initialiseTls();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Only the agent role reads and checks its intervals: -enroll never looks at them.
  auto read = readSettings({.Intervals = !options.Enroll, .TestHooks = kTestHooks});
  if (!read) {
    printErrorLine(read.error());
    return 1;
  }
  const Settings& settings = *read;
  // Run with sudo, the command line acts as the user the package runs the agent as, so that what
  // it stores stays readable by the running agent.
  if (auto acting = actAsOwnerOf(settings.StateDir); !acting) {
    printErrorLine(acting.error());
    return 1;
  }
  if (options.Enroll) {
    if (auto paired = enroll(serviceLink(settings, context), options.Name); !paired) {
      printErrorLine(paired.error());
      return 1;
    }
    return 0;
  }

  // The web server runs beside the loop for the life of the process; its failure is its own.
  // Its threads never take SIGINT or SIGTERM: those belong to the loop. They are blocked here,
  // before any thread exists, so that no signal can reach one in between; every thread the
  // server starts inherits the blocked set.
  blockStopSignals();
  // The server holds few connections, but the soft limit (1024 on most systems) is no reason to
  // refuse one while the hard limit allows more.
  raiseOpenFileLimit();
  auto server = startHttpServer(
      kWebAddress, webPort(settings), webLimits(),
      [state = webState(settings, context), &pairings = context.pairingTasks](
          const HttpRequest& request) { return webHandler(request, state, pairings); },
      // Served to the user it now runs as, and root.
      agentDoor(socketTables(settings), ::geteuid()));
  if (!server) printErrorLine("interface DSM: " + server.error());

  auto stopFd = subscribeStopSignals();
  if (!stopFd) {
    printErrorLine(stopFd.error());
    return 1;
  }
  LoopSettings loop{.HeartbeatInterval = settings.HeartbeatInterval,
                    .RetryInterval = settings.RetryInterval,
                    .SingleTick = options.Once || options.DryRun};
  TickMode mode{.DryRun = options.DryRun, .Running = !loop.SingleTick};
  int64_t sequenceWrites = 0;  // the sequence file's replacements so far, for the kill hook
  if constexpr (kTestHooks) {
    const TestHookSettings& hooks = settings.TestHooks;
    // Benchmarks run many ticks in little time and time each one on the loop's own thread.
    if (hooks.HeartbeatInterval) {
      loop.HeartbeatInterval = loop.RetryInterval = *hooks.HeartbeatInterval;
    }
    // Fault tests watch many failed ticks; this one shortens the wait after a failure alone.
    if (hooks.RetryInterval) loop.RetryInterval = *hooks.RetryInterval;
    mode.PrintCpu = hooks.TickCpu;
    // Log tests watch an outage's repeated line without waiting an hour.
    if (hooks.FailureRepeat) mode.FailureRepeat = *hooks.FailureRepeat;
    // Crash tests kill the process at one step of one write of the sequence file.
    if (hooks.SequenceKill) {
      mode.SequenceWrite = [kill = *hooks.SequenceKill, &sequenceWrites](ReplaceStep step) {
        if (step == ReplaceStep::kCreated) ++sequenceWrites;
        if (step == kill.Step && sequenceWrites == kill.Write) ::kill(::getpid(), SIGKILL);
      };
    }
  }
  TickMemory memory;
  Tick tick = [service = serviceLink(settings, context), mode, &memory, &context] {
    return heartbeatTick(service, mode, memory, context.latestHeartbeat, context.latestRecord)
        .has_value();
  };
  // The loop decides when the process ends; the server and any pairing under way end with it.
  int status = runHeartbeatLoop(loop, tick, context.heartbeatWake, *stopFd);
  // Stopped by a signal: the file takes back the last number from its ceiling, so that the next
  // run goes on without a gap.
  if (mode.Running) {
    if (auto kept = keepLastSequence(sequencePath(settings), memory.Sequence, mode.SequenceWrite);
        !kept) {
      printErrorLine(kept.error());
    }
  }
  endProcess(status);
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) { korvane::endProcess(korvane::run(argc, argv)); }

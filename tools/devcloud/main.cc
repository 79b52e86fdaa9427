// korvane-devcloud: the local stand-in for the maker's cloud service, used by ./scripts/demo and
// the integration tests. It answers the agent's calls (enrollment, heartbeats, health) and serves
// the release manifest on 127.0.0.1, keeping everything in memory. It behaves as the agent expects
// the service to behave; it is not a faithful copy of the real service's internals.
//
// Standard output: first "listening on 127.0.0.1:PORT", then one line per event.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "base/version.h"
#include "cloud.h"
#include "http_server.h"

namespace korvane::devcloud {
namespace {

const std::string kUsage =
    "Usage: korvane-devcloud [flags]\n"
    "Local stand-in for the Korvane Home cloud service, listening on 127.0.0.1.\n"
    "\n"
    "  --port N                 port to listen on; 0 picks a free one (default 0)\n"
    "  --approve-after SECONDS  enrollments count as approved this long after their creation;\n"
    "                           negative: only through POST /dev/approve (default 5)\n"
    "  --expire-after SECONDS   lifetime of an enrollment not yet approved (default 600)\n"
    "  --release-version X.Y.Z  version in the release manifest (default " +
    std::string(agentVersion) +
    ")\n"
    "  --web-host HOST          host of the manifest's download_url (default " KORVANE_HOME_WEB_HOST
    ")\n"
    "  --help                   print this text\n"
    "\n"
    "Standard output: \"listening on 127.0.0.1:PORT\", then one line per event.\n";

// What the command line asks for.
struct commandLine {
  cloudSettings Settings;  // the service's settings
  bool Help = false;       // --help: print the usage and end
};

// Parses "--flag value" and "--flag=value"; fails with a one-line message naming the flag.
Result<commandLine> parseCommandLine(const std::vector<std::string>& args) {
  commandLine parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    if (flag == "--help" || flag == "-h") {
      parsed.Help = true;
      continue;
    }
    std::optional<std::string> value;
    if (size_t equals = flag.find('='); equals != std::string::npos) {
      value = flag.substr(equals + 1);
      flag.resize(equals);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    auto seconds = [&](std::chrono::seconds& field, int64_t least) -> Result<void> {
      auto n = parseInt64(*value);
      if (!n || *n < least || *n > 100'000'000) {
        return fail("invalid value \"" + *value + "\" for " + flag);
      }
      field = std::chrono::seconds(*n);
      return {};
    };
    cloudSettings& s = parsed.Settings;
    if (flag != "--port" && flag != "--approve-after" && flag != "--expire-after" &&
        flag != "--release-version" && flag != "--web-host") {
      return fail("unknown flag: " + flag);
    }
    if (!value) return fail("flag needs a value: " + flag);
    Result<void> ok;
    if (flag == "--port") {
      auto n = parseInt64(*value);
      if (!n || *n < 0 || *n > 65535) return fail("invalid value \"" + *value + "\" for " + flag);
      s.Port = static_cast<int>(*n);
    } else if (flag == "--approve-after") {
      ok = seconds(s.ApproveAfter, -100'000'000);
    } else if (flag == "--expire-after") {
      ok = seconds(s.ExpireAfter, 1);
    } else if (value->empty()) {
      return fail("invalid value \"\" for " + flag);
    } else if (flag == "--release-version") {
      s.ReleaseVersion = *value;
    } else {
      s.WebHost = *value;
    }
    if (!ok) return fail(ok.error());
  }
  return parsed;
}

int run(int argc, char** argv) {
  auto parsed = parseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().c_str(), kUsage.c_str());
    return 2;
  }
  if (parsed->Help) {
    std::fputs(kUsage.c_str(), stdout);
    return 0;
  }

  // Every thread started from here on inherits the blocked stop signals; only sigwait below
  // takes them. A vanished reader of standard output must not end the service.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  static cloudState state;
  static const cloudSettings settings = parsed->Settings;
  auto port = startServer(state, settings);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 1;
  }
  printLine("listening on 127.0.0.1:" + std::to_string(*port));

  int taken = 0;
  sigwait(&stop, &taken);
  return 0;
}

}  // namespace
}  // namespace korvane::devcloud

int main(int argc, char** argv) {
  int status = korvane::devcloud::run(argc, argv);
  // Connection threads may still be running: end without tearing anything down.
  std::fflush(nullptr);
  std::_Exit(status);
}

// The loopback web server in the test's own process, with shared state of its own, stopped when
// the object dies.
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

#include "base/channel.h"
#include "base/settings.h"
#include "service/heartbeat_outcome.h"
#include "web/release_check.h"
#include "web/server.h"
#include "web/web_enrollment.h"

namespace korvane::testing_support {

struct InProcessServer {
  // Starts serving `settings` on a free port (options.Port 0); `started` says whether it did.
  explicit InProcessServer(Settings given, ServerOptions options = {.Port = 0})
      : settings(std::move(given)) {
    auto made = startWebServer(options, state);
    if (made) server = std::move(*made);
    problem = made ? "" : made.error();
  }
  ~InProcessServer() {
    if (server) stopWebServer(*server);
    ::close(wake.fd);
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  bool started() const { return server != nullptr; }
  uint16_t port() const { return server ? server->Port : 0; }

  Settings settings;
  WakeChannel wake = makeWakeChannel().value();
  WebEnrollment enrollment;
  ReleaseCache releases;
  LatestHeartbeat heartbeat;
  WebState state{.settings = settings,
                 .enrollment = enrollment,
                 .releases = releases,
                 .wake = wake,
                 .heartbeat = heartbeat};
  std::unique_ptr<WebServer> server;
  std::string problem;  // why it did not start
};

}  // namespace korvane::testing_support

// The loopback server's routes in the test's own process, with shared state of their own as a new
// agent process has it; and the same routes served over HTTP on a free port. Each stops what it
// started when it dies.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/settings.h"
#include "service/enrollment.h"
#include "state/heartbeat_outcome.h"
#include "state/latest_record.h"
#include "web/api.h"
#include "web/http_server.h"
#include "web/release_check.h"
#include "web/web_enrollment.h"

namespace korvane::testing_support {

// The router with its state; every pairing task it started is stopped and joined when it dies.
struct InProcessRoutes {
  explicit InProcessRoutes(Settings given, PairingTiming timing = {})
      : settings(std::move(given)), pairings(timing) {}
  ~InProcessRoutes() {
    pairings.stop();
    ::close(wake.Fd);
  }
  InProcessRoutes(const InProcessRoutes&) = delete;
  InProcessRoutes& operator=(const InProcessRoutes&) = delete;

  HttpResponse handle(const HttpRequest& request) { return webHandler(request, state, pairings); }

  Settings settings;
  TrustStoreCache trust;
  WakeChannel wake = makeWakeChannel().value();
  WebEnrollment enrollment;
  ReleaseCache releases;
  LatestHeartbeat heartbeat;
  LatestRecord record;
  WebState state{.Service = {.Settings = settings, .Trust = trust},
                 .Enrollment = enrollment,
                 .Releases = releases,
                 .Wake = wake,
                 .Heartbeat = heartbeat,
                 .Record = record};
  PairingTasks pairings;
};

// The routes served as the agent serves them, on 127.0.0.1 and a free port.
struct InProcessServer {
  // `started` says whether it listens.
  explicit InProcessServer(Settings given) : routes(std::move(given)) {
    auto made = startHttpServer(kWebAddress, 0, webLimits(), [this](const HttpRequest& request) {
      return routes.handle(request);
    });
    if (made) server = std::move(*made);
    problem = made ? "" : made.error();
  }
  ~InProcessServer() {
    if (server) stopHttpServer(*server);
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  bool started() const { return server != nullptr; }
  uint16_t port() const { return server ? server->Port : 0; }

  InProcessRoutes routes;
  std::unique_ptr<HttpServer> server;
  std::string problem;  // why it did not start
};

}  // namespace korvane::testing_support

// The agent's shared state: the only objects its tasks share, each keeping its data and its lock
// private. Made once in main and passed by reference to the loop, the server and the handlers;
// code below core/ takes the parts it uses as parameters of its own.
#pragma once

#include "base/channel.h"
#include "base/settings.h"
#include "service/service_client.h"
#include "service/trust_store.h"
#include "state/heartbeat_outcome.h"
#include "state/latest_record.h"
#include "web/api.h"
#include "web/pairing_tasks.h"
#include "web/release_check.h"
#include "web/web_enrollment.h"

namespace korvane {

// Its members are named after the objects they hold (heartbeatWake, webEnrollment, releaseCache,
// ...), whose upper-camel forms are type names: the one record whose fields keep lower camel case.
//
// Nothing that two tasks share lives anywhere else: no static or thread_local object holds such
// state. The one per-thread object is each thread's reusable libcurl handle (threadHandle in
// service/service_client.cc), which keeps that thread's open connections and is never shared.
struct AgentContext {
  // The system's trust bundle as last parsed, which every TLS connection of the process verifies
  // against: the heartbeats, the latency probe, the pairings and the release check. First, so
  // that it outlives whatever uses it.
  TrustStoreCache trustStore{};
  // Wakes the heartbeat loop for an immediate tick: a pairing from the page sends to it without
  // blocking once the new credentials are stored; the loop is its only receiver.
  WakeChannel heartbeatWake{};
  WebEnrollment webEnrollment{};  // the pairing started from the page; "idle" at start
  ReleaseCache releaseCache{};    // the last release check and when it ended; empty at start
  // The outcome of the loop's latest tick, which the page shows; "waiting" at start.
  LatestHeartbeat latestHeartbeat{};
  // The last record that a tick built and sent (or tried to), which the page shows; none at start.
  LatestRecord latestRecord{};
  // The threads of the pairings started from the page; last, so that they are stopped before
  // what they use goes.
  PairingTasks pairingTasks{};
};

// The way of every call of the agent to the maker's hosts: the settings and the trust store.
inline ServiceLink serviceLink(const Settings& settings, AgentContext& context) {
  return ServiceLink{.Settings = settings, .Trust = context.trustStore};
}

// The parts of `context` that the web server's handlers use, with the settings.
inline WebState webState(const Settings& settings, AgentContext& context) {
  return WebState{.Service = serviceLink(settings, context),
                  .Enrollment = context.webEnrollment,
                  .Releases = context.releaseCache,
                  .Wake = context.heartbeatWake,
                  .Heartbeat = context.latestHeartbeat,
                  .Record = context.latestRecord};
}

}  // namespace korvane

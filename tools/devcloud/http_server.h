// The stand-in service's HTTP/1.1 server on 127.0.0.1: one thread per connection, keep-alive,
// and at most 30 s to read each request (idle keep-alive connections included).
#pragma once

#include <string>

#include "base/result.h"
#include "cloud.h"

namespace korvane::devcloud {

// Binds 127.0.0.1:settings.Port and accepts connections on a thread of its own, answering each
// request through handleRequest and printing its events. Returns the bound port, or
// "listen 127.0.0.1:PORT: <reason>" when the port cannot be bound. `state` and `settings` must
// remain live for the rest of the process.
Result<int> startServer(cloudState& state, const cloudSettings& settings);

// Writes `line` and a line break on standard output and flushes; lines written from different
// threads never mix.
void printLine(const std::string& line);

}  // namespace korvane::devcloud

// The last heartbeat record that the heartbeat loop built, kept in memory for the page exactly as
// it went to the service, with whether it got there. Nothing of it is ever written to disk.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// A record's text, compact, as the service received it (or was to receive it).
struct KeptRecord {
  std::string Json{};  // the exact bytes of the request's body
  bool Sent = false;   // the service accepted it
  bool operator==(const KeptRecord&) const = default;
};

// Room for a record with a dozen volumes; a larger one takes more once and keeps it.
inline constexpr size_t kRecordRoom = 2048;

// The loop's latest record, shared with the web server's handlers: read and replaced only whole,
// under a lock of its own. Safe to use from several threads at once.
class LatestRecord {
 public:
  // The text's room is taken once, at start, and reused by every tick (see keep).
  LatestRecord() { Record.Json.reserve(kRecordRoom); }
  LatestRecord(const LatestRecord&) = delete;
  LatestRecord& operator=(const LatestRecord&) = delete;

  // Replaces the kept record with `json` and whether the service accepted it.
  void keep(std::string_view json, bool sent);

  // A copy of the kept record; none before a tick has built one.
  std::optional<KeptRecord> kept() const;

 private:
  mutable std::mutex Lock;
  bool Present = false;  // a tick has built a record; guarded by Lock
  KeptRecord Record;     // guarded by Lock
};

}  // namespace korvane

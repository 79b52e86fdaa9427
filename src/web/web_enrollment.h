// Pairing started from the setup page: the state the page shows, and the background task that
// follows the pairing to its end.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "base/channel.h"
#include "base/failure.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/settings.h"
#include "service/enrollment.h"

namespace korvane {

// The state of the pairing started from the page.
struct enrollmentProgress {
  std::string Status = "idle";        // "idle", "pending", "approved" or "error"
  std::string ManualCode{};           // the code to type in the app; written when not empty
  std::string ExpiresAt{};            // the expiry as the service wrote it; written when not empty
  std::string Message{};              // the outcome for the user; written when not empty
  std::optional<FailureKind> Kind{};  // why the pairing ended in "error"; written while in error
  bool operator==(const enrollmentProgress&) const = default;
};

// The most of a failed pairing's message that is kept, in bytes, cut at a character boundary: the
// page shows it at every refresh, and a service's answer can be long.
inline constexpr size_t kPairingMessageLimit = 200;

// {"status":...,["manual_code":...,"expires_at":...,"message":...,"kind":...]}: empty texts left
// out; "kind" (failureKindName, "other" when none was recorded) only in "error".
void writeJson(JsonWriter& writer, const enrollmentProgress& progress);

// The agent's one web pairing; "idle" at start, in memory only. Its progress is read and replaced
// only whole, under a readers-writer lock of its own; a pairing starts under a second lock, and
// the pairing requests being handled are counted, so that the routes can bound them. Safe to use
// from several threads at once.
class WebEnrollment {
 public:
  WebEnrollment() = default;
  WebEnrollment(const WebEnrollment&) = delete;
  WebEnrollment& operator=(const WebEnrollment&) = delete;

  // Replaces the whole state under the write lock.
  void setWebEnrollment(const enrollmentProgress& progress);

  // A copy of the whole state, taken under the read lock.
  enrollmentProgress getWebEnrollment() const;

  // To be held by whoever starts a pairing, from the check for a pending one until the new one is
  // recorded, so that two requests never both start one: a second caller waits for the first.
  [[nodiscard]] std::unique_lock<std::mutex> lockStart() { return std::unique_lock(Starts); }

  // One pairing request being handled, counted from admitRequest until it is destroyed.
  class RequestSlot {
   public:
    RequestSlot(const RequestSlot&) = delete;
    RequestSlot& operator=(const RequestSlot&) = delete;
    ~RequestSlot() { Count.fetch_sub(1); }
    // Whether the request came within the bound: false when `limit` others were being handled.
    bool taken() const { return Taken; }

   private:
    friend class WebEnrollment;
    RequestSlot(std::atomic<int>& count, int limit)
        : Count(count), Taken(count.fetch_add(1) < limit) {}
    std::atomic<int>& Count;
    bool Taken;
  };

  // Counts one more pairing request for as long as the slot lives; its taken() is false when
  // `limit` others are being handled already.
  RequestSlot admitRequest(int limit) { return RequestSlot(Requests, limit); }

  // How many pairing requests are being handled now.
  int requestsHandled() const { return Requests.load(); }

 private:
  mutable std::shared_mutex Lock;
  enrollmentProgress Progress;  // guarded by Lock
  std::mutex Starts;            // held while a pairing starts (lockStart)
  std::atomic<int> Requests{0};
};

// The completion task: waits for the approval of `enrollment` (its id and claim token) and
// records the outcome in `state`: "approved" once the credentials are stored, `wake` has been
// sent and the pairing acknowledged; "error" with the text of a failed poll or store (its first
// kPairingMessageLimit bytes, cut at a character boundary) and its kind, or "La demande
// d’association a expiré." after the deadline (kExpired). The credentials are stored only over
// `over`, what credentials.json held when the pairing began: once it holds anything else (another
// pairing stored meanwhile), nothing is stored, woken or acknowledged, and the pairing ends in
// "error" with "Ce NAS a été associé autrement entre-temps." (kLocal). A stop request cuts the
// pause between polls short and ends the task without recording anything.
void finishWebEnrollment(const ServiceLink& service, WebEnrollment& state, const WakeChannel& wake,
                         const Json& enrollment, const StoredCredentials& over,
                         const PairingTiming& timing = {}, std::stop_token stop = {});

}  // namespace korvane

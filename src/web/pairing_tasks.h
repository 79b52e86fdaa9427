// The completion tasks of the pairings started from the page, each on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/result.h"
#include "service/enrollment.h"

namespace korvane {

// The completion tasks of the pairings started from the page, each on a thread of its own started
// when its pairing starts. A thread whose task has returned is joined at the next start; every
// thread is joined by stop(), which the destructor calls. Safe to use from several threads at
// once.
class PairingTasks {
 public:
  // `timing` is every task's: its deadline and its pause between polls.
  explicit PairingTasks(PairingTiming timing = {}) : Timing(timing) {}
  ~PairingTasks() { stop(); }
  PairingTasks(const PairingTasks&) = delete;
  PairingTasks& operator=(const PairingTasks&) = delete;

  // The deadline and the pause of every task.
  const PairingTiming& timing() const { return Timing; }

  // Runs `task` on a thread of its own, given the tasks' stop token; does nothing once they are
  // stopped. Fails with the system's words ("Resource temporarily unavailable") when no thread
  // can be had; the task is then not run.
  Result<void> start(std::function<void(std::stop_token)> task);

  // Asks every task to end (a task waiting for the service ends with that request's time-out) and
  // joins every thread; a task started afterwards is not run. Does nothing the second time.
  void stop();

 private:
  // The thread of one completion task.
  struct PairingThread {
    std::thread Thread{};
    std::atomic<bool> Done{false};  // its task has returned: the thread ends without waiting
  };

  const PairingTiming Timing;
  std::mutex Lock;
  std::stop_source Stop;             // asks every task to end early; guarded by Lock
  std::list<PairingThread> Threads;  // not yet joined; guarded by Lock
};

}  // namespace korvane

// The completion tasks of the pairings started from the page, each on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "service/enrollment.h"

namespace korvane {

// The thread of one completion task.
struct PairingThread {
  std::thread Thread{};
  std::atomic<bool> Done{false};  // its task has returned: the thread ends without waiting
};

// The completion tasks of the pairings started from the page, each on a thread of its own started
// when its pairing starts. A thread whose task has returned is joined at the next start; every
// thread is joined by stopPairingTasks, which the destructor calls.
struct PairingTasks {
  PairingTiming Timing{};              // of every task: its deadline and its pause between polls
  std::mutex Lock{};                   // guards what follows
  std::stop_source Stop{};             // asks every task to end early; none starts once requested
  std::list<PairingThread> Threads{};  // not yet joined
  ~PairingTasks();                     // stops them
};

// Runs `task` on a thread of its own, given the tasks' stop token; does nothing once they are
// stopped. Throws std::system_error when no thread can be had.
void startPairingTask(PairingTasks& tasks, std::function<void(std::stop_token)> task);

// Asks every task to end (a task waiting for the service ends with that request's time-out) and
// joins every thread; a task started afterwards is not run. Does nothing the second time.
void stopPairingTasks(PairingTasks& tasks);

}  // namespace korvane

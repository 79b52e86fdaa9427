/*
 * Runs each task on its own thread, reaping finished ones at the next start, until a stop signals
 * the shared token and joins the rest.
 */
#include "web/pairing_tasks.h"

#include <system_error>

namespace korvane {

Result<void> PairingTasks::start(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(Lock);
  for (auto it = Threads.begin(); it != Threads.end();) {
    if (!it->Done) {
      ++it;
      continue;
    }
    it->Thread.join();
    it = Threads.erase(it);
  }
  if (Stop.stop_requested()) return {};
  PairingThread& slot = Threads.emplace_back();
  try {
    // The list never moves its elements: the thread's slot stays where it is until joined.
    slot.Thread = std::thread([&slot, task = std::move(task), stop = Stop.get_token()] {
      task(stop);
      slot.Done = true;
    });
  } catch (const std::system_error& e) {
    // This slot holds no thread, and stop() would throw when joining it.
    Threads.pop_back();
    return fail(e.what());
  }
  return {};
}

void PairingTasks::stop() {
  std::list<PairingThread> threads;
  {
    std::lock_guard lock(Lock);
    Stop.request_stop();
    // Swapping keeps every element's address, so running tasks can still set Done while they are
    // joined without Lock.
    threads.swap(Threads);
  }
  for (PairingThread& thread : threads) thread.Thread.join();
}

}  // namespace korvane

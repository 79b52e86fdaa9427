#include "web/pairing_tasks.h"

namespace korvane {

void startPairingTask(PairingTasks& tasks, std::function<void(std::stop_token)> task) {
  std::lock_guard lock(tasks.Lock);
  for (auto it = tasks.Threads.begin(); it != tasks.Threads.end();) {
    if (!it->Done) {
      ++it;
      continue;
    }
    it->Thread.join();
    it = tasks.Threads.erase(it);
  }
  if (tasks.Stop.stop_requested()) return;
  PairingThread& slot = tasks.Threads.emplace_back();
  try {
    // The list never moves its elements: the thread's slot stays where it is until joined.
    slot.Thread = std::thread([&slot, task = std::move(task), stop = tasks.Stop.get_token()] {
      task(stop);
      slot.Done = true;
    });
  } catch (...) {
    tasks.Threads.pop_back();
    throw;
  }
}

PairingTasks::~PairingTasks() { stopPairingTasks(*this); }

void stopPairingTasks(PairingTasks& tasks) {
  std::list<PairingThread> threads;
  {
    std::lock_guard lock(tasks.Lock);
    tasks.Stop.request_stop();
    threads.swap(tasks.Threads);
  }
  for (PairingThread& thread : threads) thread.Thread.join();
}

}  // namespace korvane

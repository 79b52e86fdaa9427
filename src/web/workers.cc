#include "web/workers.h"

#include <malloc.h>

namespace korvane {

namespace {

// Waits for the next task; false when none came within the linger time or the server stops.
bool nextTask(Workers& workers, std::unique_lock<std::mutex>& lock, Task& task) {
  ++workers.waiting;
  bool woken = workers.wake.wait_for(lock, workers.linger,
                                     [&] { return !workers.tasks.empty() || workers.stopping; });
  --workers.waiting;
  if (!woken || workers.tasks.empty()) {
    // The last thread of a burst gives the heap memory the burst left free back to the system.
    if (!woken && workers.waiting == 0) malloc_trim(0);
    return false;
  }
  task = std::move(workers.tasks.front());
  workers.tasks.pop_front();
  return true;
}

void workerLoop(Workers& workers, std::list<std::thread>::iterator self, Task task) {
  for (;;) {
    std::function<void()> deliver = task();
    task = nullptr;  // what the task held goes now, not while the next one waits
    // The slot is free before the answer can reach the client, so that the next request of a
    // client that keeps within the bound always finds one; and the thread already counts as
    // waiting, so that such a request is queued for it rather than given a thread of its own.
    std::unique_lock lock(workers.mutex);
    --workers.active;
    ++workers.waiting;
    lock.unlock();
    if (deliver) deliver();
    deliver = nullptr;
    lock.lock();
    --workers.waiting;
    if (!nextTask(workers, lock, task)) {
      workers.finished.splice(workers.finished.end(), workers.running, self);
      workers.ended.notify_all();
      return;
    }
  }
}

// Joins the threads that have left their loop. Called without the lock.
void joinFinished(Workers& workers) {
  std::list<std::thread> done;
  {
    std::lock_guard lock(workers.mutex);
    done.swap(workers.finished);
  }
  for (std::thread& thread : done) thread.join();
}

}  // namespace

bool runTask(Workers& workers, Task task) {
  joinFinished(workers);
  std::lock_guard lock(workers.mutex);
  if (workers.stopping) return true;
  if (workers.active >= workers.limit) return false;
  // Every queued task has a waiting thread of its own, so none ever waits for a busy one.
  if (workers.waiting > workers.tasks.size()) {
    workers.tasks.push_back(std::move(task));
    ++workers.active;
    workers.wake.notify_one();
    return true;
  }
  auto self = workers.running.emplace(workers.running.end());
  try {
    // The thread leaves the list under the lock held here, so it finds itself in it.
    *self = std::thread(workerLoop, std::ref(workers), self, std::move(task));
  } catch (...) {
    workers.running.erase(self);
    throw;
  }
  ++workers.active;
  return true;
}

void stopWorkers(Workers& workers) {
  {
    std::unique_lock lock(workers.mutex);
    workers.stopping = true;
    workers.wake.notify_all();
    workers.ended.wait(lock, [&] { return workers.running.empty(); });
  }
  joinFinished(workers);
}

}  // namespace korvane

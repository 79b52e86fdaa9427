#include "web/workers.h"

#include <malloc.h>

#include <system_error>

namespace korvane {

bool Workers::nextTask(std::unique_lock<std::mutex>& lock, Task& task) {
  ++Waiting;
  bool woken = Wake.wait_for(lock, Linger, [&] { return !Tasks.empty() || Stopping; });
  --Waiting;
  if (!woken || Tasks.empty()) {
    // The last thread of a burst gives the heap memory the burst left free back to the system.
    if (!woken && Waiting == 0) malloc_trim(0);
    return false;
  }
  task = std::move(Tasks.front());
  Tasks.pop_front();
  return true;
}

void Workers::loop(std::list<std::thread>::iterator self, Task task) {
  for (;;) {
    std::function<void()> deliver = task();
    task = nullptr;  // what the task held goes now, not while the next one waits
    // The slot is free before the answer can reach the client, so that the next request of a
    // client that keeps within the bound always finds one; and the thread already counts as
    // waiting, so that such a request is queued for it rather than given a thread of its own.
    std::unique_lock lock(Mutex);
    --Active;
    ++Waiting;
    lock.unlock();
    if (deliver) deliver();
    deliver = nullptr;
    lock.lock();
    --Waiting;
    if (!nextTask(lock, task)) {
      Finished.splice(Finished.end(), Running, self);
      Ended.notify_all();
      return;
    }
  }
}

void Workers::joinFinished() {
  std::list<std::thread> done;
  {
    std::lock_guard lock(Mutex);
    done.swap(Finished);
  }
  for (std::thread& thread : done) thread.join();
}

Result<bool> Workers::run(Task task) {
  joinFinished();
  std::lock_guard lock(Mutex);
  if (Stopping) return true;
  if (Active >= Limit) return false;
  // Every queued task has a waiting thread of its own, so none ever waits for a busy one.
  if (Waiting > Tasks.size()) {
    Tasks.push_back(std::move(task));
    ++Active;
    Wake.notify_one();
    return true;
  }
  auto self = Running.emplace(Running.end());
  try {
    // The thread leaves the list under the lock held here, so it finds itself in it.
    *self = std::thread(&Workers::loop, this, self, std::move(task));
  } catch (const std::system_error& e) {
    Running.erase(self);
    return fail(e.what());
  }
  ++Active;
  return true;
}

void Workers::stop() {
  {
    std::unique_lock lock(Mutex);
    Stopping = true;
    Wake.notify_all();
    Ended.wait(lock, [&] { return Running.empty(); });
  }
  joinFinished();
}

}  // namespace korvane

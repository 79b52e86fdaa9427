// The handler pool: the threads that run the transport's handlers, reused under load and ended
// when idle, at most a given number at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace korvane {

// A handler's work, run on a worker thread; returns what is left once its slot is free (the
// posting of its answer), or nothing.
using Task = std::function<std::function<void()>()>;

// Runs every task at once on a thread of its own, as a fresh thread would, but hands it to a
// thread that finished an earlier task and is waiting when there is one: under load, threads
// are reused instead of created and destroyed per request. At most `limit` tasks run at once, so
// there are never more threads than that. A thread waits `linger` for its next task, then ends,
// so an idle server keeps none. Every thread is joined: those that ended by the next start, all
// of them when the server stops.
struct Workers {
  explicit Workers(size_t limit) : limit(limit) {}

  std::mutex mutex;
  std::condition_variable wake;   // a task was queued, or the server is stopping
  std::condition_variable ended;  // a thread has ended
  std::deque<Task> tasks;         // each one already promised to a waiting thread
  size_t waiting = 0;
  const size_t limit;  // tasks queued or running at most
  size_t active = 0;   // tasks queued or running
  bool stopping = false;
  std::chrono::seconds linger{30};
  std::list<std::thread> running;   // threads still in their loop
  std::list<std::thread> finished;  // threads out of their loop, to be joined
};

// Runs `task`, or (once the server stops) drops it; false when `limit` tasks are queued or running
// already and it is not run. Throws std::system_error when a new thread is needed and none can be
// had.
bool runTask(Workers& workers, Task task);

// Ends every thread: waiting ones at once, busy ones when their task returns.
void stopWorkers(Workers& workers);

}  // namespace korvane

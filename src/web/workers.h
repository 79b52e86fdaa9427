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

#include "base/result.h"

namespace korvane {

// A handler's work, run on a worker thread; returns what is left once its slot is free (the
// posting of its answer), or nothing.
using Task = std::function<std::function<void()>()>;

// Runs every task at once on a thread of its own, as a fresh thread would, but hands it to a
// thread that finished an earlier task and is waiting when there is one: under load, threads
// are reused instead of created and destroyed per request. At most `limit` tasks run at once, so
// there are never more threads than that. A thread waits 30 s for its next task, then ends, so an
// idle server keeps none. Every thread is joined: those that ended by the next start, all of them
// by stop(), which the destructor calls. Safe to use from several threads at once.
class Workers {
 public:
  explicit Workers(size_t limit) : Limit(limit) {}
  ~Workers() { stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `task`, or (once stopped) drops it, and gives true; false when `limit` tasks are queued
  // or running already, and the task is not run. Fails with the system's words when a new thread
  // is needed and none can be had; the task is then not run.
  Result<bool> run(Task task);

  // Ends every thread: waiting ones at once, busy ones when their task returns. A task given
  // afterwards is dropped. Does nothing the second time.
  void stop();

 private:
  // Waits, with Mutex held by `lock`, for the next task; false when none came within Linger or
  // the pool stops.
  bool nextTask(std::unique_lock<std::mutex>& lock, Task& task);
  // The body of one thread, whose place in Running is `self`: `task`, then the next ones.
  void loop(std::list<std::thread>::iterator self, Task task);
  // Joins the threads that have left their loop. Called without Mutex.
  void joinFinished();

  const size_t Limit;                     // tasks queued or running at most
  const std::chrono::seconds Linger{30};  // how long a thread waits for its next task
  std::mutex Mutex;                       // guards everything below
  std::condition_variable Wake;           // a task was queued, or the pool is stopping
  std::condition_variable Ended;          // a thread has ended
  std::deque<Task> Tasks;                 // each one already promised to a waiting thread
  size_t Waiting = 0;                     // threads waiting for a task
  size_t Active = 0;                      // tasks queued or running
  bool Stopping = false;                  // stop() was called
  std::list<std::thread> Running;         // threads still in their loop
  std::list<std::thread> Finished;        // threads out of their loop, to be joined
};

}  // namespace korvane

#include "core/heartbeat_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error_log.h"
#include "base/files.h"

namespace korvane {

namespace {

enum class WaitOutcome { kTimer, kWake, kStop };

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Sleeps until the interval has passed on the monotonic clock, a wake arrives or a stop signal
// arrives, whichever comes first; the value taken is removed from its channel.
WaitOutcome waitFirst(std::chrono::nanoseconds interval, const WakeChannel& wake, int stopFd) {
  auto deadline = std::chrono::steady_clock::now() + interval;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return WaitOutcome::kTimer;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec timeout{.tv_sec = static_cast<time_t>(secs.count()),
                     .tv_nsec = static_cast<long>((left - secs).count())};
    pollfd fds[2] = {{.fd = wake.Fd, .events = POLLIN, .revents = 0},
                     {.fd = stopFd, .events = POLLIN, .revents = 0}};
    int ready = ::ppoll(fds, 2, &timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // A broken wait must not become a busy loop: treat it as the timer.
      printErrorLine(systemError("ppoll", "heartbeat loop", errno));
      return WaitOutcome::kTimer;
    }
    if (ready == 0) return WaitOutcome::kTimer;
    if (fds[1].revents != 0) {
      char drained[sizeof(signalfd_siginfo)];
      ssize_t ignored = ::read(stopFd, drained, sizeof drained);
      (void)ignored;
      return WaitOutcome::kStop;
    }
    // A wake another task took first is no wake: wait on.
    if (takeWake(wake)) return WaitOutcome::kWake;
  }
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<int> subscribeStopSignals() {
  sigset_t set = stopSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return fail(systemError("sigprocmask", "SIGINT SIGTERM", err));
  }
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return fail(systemError("signalfd", "SIGINT SIGTERM", errno));
  return fd;
}

int runHeartbeatLoop(const LoopSettings& settings, const Tick& tick, const WakeChannel& wake,
                     int stopFd) {
  for (;;) {
    bool succeeded = tick();
    if (settings.SingleTick) return succeeded ? 0 : 1;
    auto interval = succeeded ? settings.HeartbeatInterval : settings.RetryInterval;
    if (waitFirst(interval, wake, stopFd) == WaitOutcome::kStop) return 0;
  }
}

}  // namespace korvane

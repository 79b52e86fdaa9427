#include "base/channel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/files.h"

namespace korvane {

Result<WakeChannel> makeWakeChannel() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return fail(systemError("eventfd", "wake", errno));
  return WakeChannel{.Fd = fd};
}

void sendWake(const WakeChannel& channel) {
  // The counter only needs to be non-zero; adding to it never blocks before 2^64 - 2 sends.
  uint64_t one = 1;
  ssize_t ignored = ::write(channel.Fd, &one, sizeof one);
  (void)ignored;
}

bool takeWake(const WakeChannel& channel) {
  uint64_t count = 0;
  return ::read(channel.Fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

}  // namespace korvane

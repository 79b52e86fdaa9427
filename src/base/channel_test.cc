/*
 * Runs the wake channel on a real eventfd and observes it two ways: poll shows whether a value
 * waits, takeWake removes it. The fixture gives each test a fresh channel.
 */
#include "base/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace korvane {
namespace {

class ChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    Result<WakeChannel> made = makeWakeChannel();
    ASSERT_TRUE(made) << made.error();
    channel_ = *made;
  }
  void TearDown() override { ::close(channel_.Fd); }

  // Whether the channel's descriptor is readable within `timeoutMs`.
  bool readable(int timeoutMs = 0) const {
    // With the default timeout of 0, poll returns at once and reports the present state.
    pollfd p{.fd = channel_.Fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
  }

  WakeChannel channel_;
};

TEST_F(ChannelTest, EmptyChannelGivesNothing) {
  EXPECT_FALSE(readable());
  EXPECT_FALSE(takeWake(channel_));
}

TEST_F(ChannelTest, HoldsAtMostOneValue) {
  sendWake(channel_);
  sendWake(channel_);
  // Two sends bring the eventfd counter to 2; one read returns that 2 and resets it to 0, leaving
  // nothing for the next take.
  EXPECT_TRUE(takeWake(channel_));
  EXPECT_FALSE(takeWake(channel_));

  for (int i = 0; i < 1000; ++i) sendWake(channel_);
  EXPECT_TRUE(takeWake(channel_));
  EXPECT_FALSE(takeWake(channel_));
}

TEST_F(ChannelTest, DescriptorIsReadableWhileAValueWaits) {
  sendWake(channel_);
  EXPECT_TRUE(readable());
  EXPECT_TRUE(readable()) << "polling must not consume the value";
  EXPECT_TRUE(takeWake(channel_));
  EXPECT_FALSE(readable());
}

TEST_F(ChannelTest, SendFromAnotherThreadWakesAPoller) {
  std::thread sender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sendWake(channel_);
  });
  // Returns once the send arrives, after about 20 ms; the full 5 seconds pass only if no wake
  // comes.
  EXPECT_TRUE(readable(5000));
  sender.join();
  EXPECT_TRUE(takeWake(channel_));
}

TEST(MakeWakeChannelTest, DescriptorsAreNonBlockingAndCloseOnExec) {
  Result<WakeChannel> made = makeWakeChannel();
  ASSERT_TRUE(made) << made.error();
  // O_NONBLOCK belongs to the open description and FD_CLOEXEC to the descriptor, hence two
  // different queries.
  EXPECT_NE(0, ::fcntl(made->Fd, F_GETFL) & O_NONBLOCK);
  EXPECT_NE(0, ::fcntl(made->Fd, F_GETFD) & FD_CLOEXEC);
  ::close(made->Fd);
}

}  // namespace
}  // namespace korvane

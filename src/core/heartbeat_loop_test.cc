#include "core/heartbeat_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// A loop with channels of its own; `stop` plays the stop-signal descriptor.
struct LoopFixture : testing::Test {
  void SetUp() override {
    wake = *makeWakeChannel();
    stop = *makeWakeChannel();
  }

  // Runs the loop with an interval long enough that only a wake, the retry timer or the stop can
  // end a wait during the test.
  int run(const Tick& tick, std::chrono::nanoseconds retry = 1ms) {
    LoopSettings settings{.HeartbeatInterval = 1h, .RetryInterval = retry, .SingleTick = false};
    return runHeartbeatLoop(settings, tick, wake, stop.Fd);
  }

  // Sends the stop from another thread, as a signal would arrive, once `count` ticks have
  // started (or 10 s have passed) and then `more`: time in which a loop that waited less than it
  // should would tick again.
  std::jthread stopAfterTicks(int count, std::chrono::milliseconds more = 100ms) {
    return std::jthread([this, count, more] {
      auto until = std::chrono::steady_clock::now() + 10s;
      while (ticks < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(more);
      sendWake(stop);
    });
  }

  WakeChannel wake;
  WakeChannel stop;
  std::atomic<int> ticks = 0;
};

TEST_F(LoopFixture, SingleTickEndsWithTheTicksOutcome) {
  for (bool good : {true, false}) {
    LoopSettings settings{.SingleTick = true};
    sendWake(stop);  // never read in single-tick mode
    int status = runHeartbeatLoop(
        settings, [&] { return good; }, wake, stop.Fd);
    EXPECT_EQ(status, good ? 0 : 1);
    EXPECT_TRUE(takeWake(stop)) << "the stop channel must stay unread";
  }
}

TEST_F(LoopFixture, FailedTicksRetryOnTheRetryIntervalAndGoodOnesWaitTheHeartbeatInterval) {
  auto stopper = stopAfterTicks(3);
  int status = run([&] {
    // Two failures come back on the 1 ms retry timer; the third, good tick starts a 1 h wait.
    return ++ticks >= 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ticks, 3);
}

TEST_F(LoopFixture, WakeDuringAWaitStartsATickAtOnce) {
  std::jthread waker([this] {
    while (ticks < 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    sendWake(wake);
  });
  auto stopper = stopAfterTicks(2);
  EXPECT_EQ(run([&] {
              ++ticks;
              return true;
            }),
            0);
  EXPECT_EQ(ticks, 2);
}

TEST_F(LoopFixture, TwoWakesDuringOneTickGiveExactlyOneExtraTick) {
  auto stopper = stopAfterTicks(2);
  EXPECT_EQ(run([&] {
              if (++ticks == 1) {
                sendWake(wake);
                sendWake(wake);
              }
              return true;
            }),
            0);
  EXPECT_EQ(ticks, 2);
}

TEST_F(LoopFixture, StopDuringATickEndsAtTheNextWaitWithoutAnotherTick) {
  EXPECT_EQ(run(
                [&] {
                  ++ticks;
                  sendWake(stop);
                  return false;
                },
                /*retry=*/1ms),
            0);
  EXPECT_EQ(ticks, 1);
}

TEST_F(LoopFixture, StopDuringAWaitEndsWithZeroAndPrintsNothing) {
  testing::internal::CaptureStderr();
  auto stopper = stopAfterTicks(1, 50ms);
  EXPECT_EQ(run([&] {
              ++ticks;
              return true;
            }),
            0);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace korvane

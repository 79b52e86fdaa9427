/*
 * Checks the environment readers with a variable absent, empty and set, and the host name against
 * what the kernel reports under /proc. Each case puts its variable in place through ScopedEnv
 * before it calls the reader.
 */
#include "base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "base/files.h"
#include "tests/support.h"

namespace korvane {
namespace {

using testing_support::ScopedEnv;
using testing_support::ScratchDir;

constexpr const char* kVariable = "KORVANE_HOME_ENV_TEST";

TEST(GetEnvTest, EmptyCountsAsUnset) {
  {
    ScopedEnv env(kVariable, std::nullopt);
    EXPECT_EQ(std::nullopt, getEnv(kVariable));
    EXPECT_EQ("fallback", envOr(kVariable, "fallback"));
  }
  {
    ScopedEnv env(kVariable, "");
    EXPECT_EQ(std::nullopt, getEnv(kVariable));
    EXPECT_EQ("fallback", envOr(kVariable, "fallback"));
  }
  {
    // A single space is a value: nothing is trimmed, and only a missing or zero-length variable
    // takes the fallback.
    ScopedEnv env(kVariable, " ");
    EXPECT_EQ(" ", getEnv(kVariable));
    EXPECT_EQ(" ", envOr(kVariable, "fallback"));
  }
}

TEST(StateDirTest, DefaultsAndIsReadOnEveryCall) {
  {
    ScopedEnv env("KORVANE_HOME_STATE_DIR", std::nullopt);
    EXPECT_EQ("/var/packages/KorvaneHome/var", stateDir());
  }
  {
    ScopedEnv env("KORVANE_HOME_STATE_DIR", "");
    EXPECT_EQ("/var/packages/KorvaneHome/var", stateDir());
  }
  ScopedEnv env("KORVANE_HOME_STATE_DIR", "/tmp/one");
  EXPECT_EQ("/tmp/one", stateDir());
  ::setenv("KORVANE_HOME_STATE_DIR", "/tmp/two/", 1);
  // The new value shows at once because nothing is cached, and its trailing slash survives because
  // stateDir does not clean the path.
  EXPECT_EQ("/tmp/two/", stateDir());
}

TEST(HostnameTest, MatchesTheKernel) {
  Result<std::string> kernel = readFile("/proc/sys/kernel/hostname");
  ASSERT_TRUE(kernel) << kernel.error();
  std::string expected = *kernel;
  // The file under /proc ends with a line break that uname's nodename does not have.
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(hostname(), expected);
}

}  // namespace
}  // namespace korvane

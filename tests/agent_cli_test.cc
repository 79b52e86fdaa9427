// The real executable's command line, roles, interval settings, dry run and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;

// The build must define KORVANE_AGENT_PATH as a string, or this file does not compile.
const std::string kAgent = KORVANE_AGENT_PATH;

std::string localHostname() {
  // All zero, and the call is offered one byte less than the array holds, so the text ends in a
  // zero byte even when a long host name is cut.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Compared byte for byte with the agent's standard error, tabs and typographic apostrophes
// included. It is built on each call because it holds the executable's path and this machine's
// host name, the default of -name.
std::string usage() {
  return "Usage of " + kAgent +
         ":\n"
         "  -dry-run\n    \tafficher la mesure sans l’envoyer\n"
         "  -enroll\n    \tassocier cet équipement\n"
         "  -name string\n    \tnom de l’équipement (default \"" +
         localHostname() +
         "\")\n"
         "  -once\n    \tenvoyer une seule mesure\n";
}

struct AgentCli : testing::Test {
  // An environment that keeps the agent away from the real state directory and volumes.
  Environment env() { return agentEnv({.StateDir = scratch / "state", .Volume = scratch.path}); }
  // googletest makes a new fixture for each test, so no state passes from one test to another.
  // Runs within one test share the directory, which the sequence test relies on.
  ScratchDir scratch;
};

TEST_F(AgentCli, HelpPrintsTheUsageAndEndsWithZero) {
  for (const char* flag : {"-h", "-help", "--help", "--h"}) {
    Finished done = run(kAgent, {flag}, env());
    EXPECT_EQ(done.status, 0) << flag;
    EXPECT_EQ(done.err, usage()) << flag;
    EXPECT_EQ(done.out, "") << flag;
  }
}

TEST_F(AgentCli, CommandLineErrorsPrintTheMessageAndUsageAndEndWithTwo) {
  // The message names the option without its value: "-bogus=1" is reported as "-bogus". That row
  // also passes a valid -dry-run, which must not take effect after the error.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus=1", "-dry-run"}, "flag provided but not defined: -bogus"},
      {{"---once"}, "bad flag syntax: ---once"},
      {{"-once=maybe"}, "invalid boolean value \"maybe\" for -once: parse error"},
      {{"-name"}, "flag needs an argument: -name"},
  };
  for (const Case& c : cases) {
    Finished done = run(kAgent, c.args, env());
    EXPECT_EQ(done.status, 2) << c.args[0];
    EXPECT_EQ(done.err, c.message + "\n" + usage()) << c.args[0];
    EXPECT_EQ(done.out, "");
  }
  // Looked at once after the loop: a state directory left by any of the rows would still be there.
  EXPECT_FALSE(std::filesystem::exists(scratch.path + "/state")) << "no role may have run";
}

TEST_F(AgentCli, IntervalSettingsAreCheckedBeforeAnyTick) {
  const std::string heartbeatError =
      "KORVANE_HOME_HEARTBEAT_SECONDS doit être compris entre 30 et 900 secondes\n";
  const std::string retryError =
      "KORVANE_HOME_RETRY_SECONDS doit être compris entre 5 et 300 secondes\n";
  // Both limits are inclusive: 30 and 900 pass, 29 and 901 fail. An empty value is accepted, and
  // so is a leading plus sign, but a unit or a leading blank is not. The last row has both
  // settings wrong and expects the heartbeat's message alone, so that one is checked first.
  struct Case {
    std::string heartbeat, retry, expectedErr;
  } cases[] = {
      {"", "", ""},
      {"30", "5", ""},
      {"900", "300", ""},
      {"+45", "", ""},
      {"29", "", heartbeatError},
      {"901", "", heartbeatError},
      {"60s", "", heartbeatError},
      {" 60", "", heartbeatError},
      {"abc", "", heartbeatError},
      {"", "4", retryError},
      {"", "301", retryError},
      {"29", "301", heartbeatError},
  };
  for (const Case& c : cases) {
    Environment e = env();
    e["KORVANE_HOME_HEARTBEAT_SECONDS"] = c.heartbeat;
    e["KORVANE_HOME_RETRY_SECONDS"] = c.retry;
    Finished done = run(kAgent, {"-dry-run"}, e);
    // The quotes make an empty value or a leading blank visible in a failure message.
    std::string label = "'" + c.heartbeat + "' '" + c.retry + "'";
    if (c.expectedErr.empty()) {
      EXPECT_EQ(done.status, 0) << label << done.err;
      EXPECT_FALSE(done.out.empty()) << label;
    } else {
      EXPECT_EQ(done.status, 1) << label;
      EXPECT_EQ(done.err, c.expectedErr) << label;
      EXPECT_EQ(done.out, "") << label;
    }
  }
}

TEST_F(AgentCli, DryRunPrintsACompleteRecordAndTakesASequenceNumber) {
  // Both runs use the same state directory, so the second must go on from the first: 0, then 1. A
  // dry run therefore uses up a number although it sends nothing.
  for (int expected : {0, 1}) {
    Finished done = run(kAgent, {"-dry-run", "-once"}, env());
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    ASSERT_TRUE(done.out.ends_with("}\n"));
    // The ordered variant keeps the keys as they were printed. Plain nlohmann::json would sort
    // them, and the comparison below could not check their order.
    auto record = nlohmann::ordered_json::parse(done.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "sequence", "sent_at", "agent_version",
                                              "uptime_seconds", "volumes", "temperature_celsius",
                                              "backup", "system", "updates", "connectivity"}));
    EXPECT_EQ(record["sequence"], expected);
    EXPECT_EQ(record["agent_version"], kOurs);
    EXPECT_EQ(record["volumes"][0]["name"], "data");
    EXPECT_TRUE(record["backup"].is_null());
    EXPECT_TRUE(record["connectivity"]["api_latency_ms"].is_null());
    EXPECT_EQ(record["system"]["architecture"], "arm64");
    // Whole seconds in UTC, as in 2026-12-15T21:00:00Z, take 20 characters; a fraction or a
    // numeric offset would change the length.
    EXPECT_EQ(record["sent_at"].get<std::string>().size(), 20u);
    // The file holds the number just used, not the next one: "0" after the first run, "1" after
    // the second.
    EXPECT_EQ(*readFile(scratch.path + "/state/sequence"), std::to_string(expected));
  }
}

TEST_F(AgentCli, AFailedSingleTickPrintsItsErrorAndEndsWithOne) {
  Environment e = env();
  e["KORVANE_HOME_VOLUMES"] = "volume1";
  Finished done = run(kAgent, {"-dry-run"}, e);
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err, "volume invalide: volume1\n");
  EXPECT_EQ(done.out, "");
}

TEST_F(AgentCli, AnEmptyGatewayInterfaceLeavesTheCommandLineInCharge) {
  Environment e = env();
  e["GATEWAY_INTERFACE"] = "";
  // Status 2 is what a bad option gives, so the command line was read although the variable is
  // present but empty.
  EXPECT_EQ(run(kAgent, {"-bogus"}, e).status, 2);
}

// What the unpaired agent prints at the end of each tick: its failure line.
const std::string kUnpaired = "agent non associé; lancez korvane-home-agent --enroll\n";

// Starts the continuous agent, unpaired, and returns it once its first tick has ended: its
// failure line is the last thing a tick does before the loop waits (300 s after a failure). The
// tick's latency probe may wait out its 20 s time-out where the service's host name neither
// resolves nor fails at once.
Child startContinuous(const std::vector<std::string>& args, Environment e) {
  // Both are the longest values the agent accepts. They replace whatever the caller set, so that
  // no second tick adds output while a test looks on.
  e["KORVANE_HOME_RETRY_SECONDS"] = "300";
  e["KORVANE_HOME_HEARTBEAT_SECONDS"] = "900";
  Child child = start(kAgent, args, e);
  // The whole output is compared, so any extra line fails too. The 30 s leave room for the probe's
  // 20 s. An ASSERT is impossible here, as it needs a function that returns void.
  EXPECT_TRUE(eventually([&] { return errSoFar(child) == kUnpaired; }, std::chrono::seconds(30)))
      << errSoFar(child);
  return child;
}

TEST_F(AgentCli, StopSignalsDuringAWaitEndTheAgentWithZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    Child child = startContinuous({}, env());
    ::kill(child.pid, sig);
    // Far less than the 300 s the agent would otherwise wait, so the signal itself has to cut the
    // wait short.
    Finished done = wait(child, std::chrono::seconds(5));
    EXPECT_EQ(done.status, 0) << sig;
    EXPECT_EQ(done.err, kUnpaired) << "nothing more may be printed after the signal";
    EXPECT_EQ(done.out, "");
  }
}

TEST_F(AgentCli, AnArgumentThatIsNotAnOptionStopsParsingBeforeOnce) {
  Child child = startContinuous({"x", "-once"}, env());
  // With WNOHANG, 0 means that the child exists and has not ended. Nothing is reaped by it, so
  // wait() below can still collect the exit status.
  EXPECT_EQ(::waitpid(child.pid, nullptr, WNOHANG), 0) << "the continuous agent must still run";
  // Stopped during its wait it ends with 0; a single failed tick would have ended with 1.
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(wait(child).status, 0);
}

}  // namespace
}  // namespace korvane

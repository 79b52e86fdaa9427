// The command-line pairing against a scripted service on 127.0.0.1: the three calls byte for byte,
// what is printed, what is stored, and every way the pairing ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_writer.h"
#include "core/command_line_enrollment.h"
#include "tests/fake_service.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// pairingService() spells out the same path, so a change of path has to be made in both places.
// The targets checked below are built from this one.
const std::string kEnrollments = "/api/korvane-home/v1/enrollments";
// Compared whole with the error text, byte for byte, including the accents and the typographic
// apostrophe: a plain ' in its place makes the tests fail.
const std::string kIncomplete = "réponse d’association incomplète";
const std::string kExpired = "la demande d’association a expiré";
const std::string kInvalidReceived = "identifiants reçus invalides";
const std::string kAssociated = "Équipement associé.\n";

// Text expected on `out` once the creation has succeeded, so pairings that expire or fail later
// still expect it. Empty arguments leave the labels with nothing after "Code manuel : " and
// "Expiration : ".
std::string instructions(const std::string& code, const std::string& expiry) {
  return "Associez cet équipement dans Lumavertine Korvane.\nCode manuel : " + code +
         "\nExpiration : " + expiry + "\nDans l’app : Korvane Home > Ajouter > Saisir le code.\n";
}

// Turns a result into one string, so that a failed comparison shows the error text and not a bare
// false. The "error: " prefix keeps an error from being taken for "(success)".
std::string outcome(const Result<void>& r) { return r ? "(success)" : "error: " + r.error(); }
std::string error(const std::string& text) { return "error: " + text; }

// The arguments go into the JSON unescaped, so a quote or a backslash in them would change the
// document. `status` and `other` are extra members, which the successful pairings below show to be
// harmless.
ScriptedResponse created(const std::string& id = "enr-42", const std::string& claim = "claim-xyz") {
  return answer(200, R"({"enrollment":{"id":")" + id + R"(","claim_token":")" + claim +
                         R"(","manual_code":"K7-93QF","expires_at":"2026-05-01T10:00:00Z",)"
                         R"("status":"pending"},"other":true})");
}

// Unescaped like created(). Some tests pass a bad id or an empty token to get an approval whose
// credentials enroll() must refuse.
ScriptedResponse approved(const std::string& publicId = "home_abc",
                          const std::string& token = "tok-1") {
  return answer(200, R"({"status":"approved","credentials":{"public_id":")" + publicId +
                         R"(","token":")" + token + R"("}})");
}

const ScriptedResponse kPending = answer(200, R"({"status":"pending"})");

class EnrollmentTest : public testing::Test {
 protected:
  void SetUp() override { freshOutput(); }
  void TearDown() override { std::fclose(out); }

  // The service answers creation with `create`, the polls with `polls` in turn (the last one
  // repeating) and acknowledgements with `ack`. Starts a new record of requests.
  void script(const ScriptedResponse& create, const std::vector<ScriptedResponse>& pollAnswers,
              const ScriptedResponse& ack = answer(200, "{}")) {
    // The service keeps its requests for its whole life, so the current count marks where this
    // script begins. After a round with one request `first` is 1, and requests() starts at index
    // 1.
    first = service.requests().size();
    // A new flag for each script; the handler shares its ownership, so an older handler still held
    // by a connection thread writes to its own flag and not to this one.
    storedBeforeAck = std::make_shared<std::atomic<bool>>(false);
    // Requests outside the three calls get a 404. The hook runs on a service thread before the
    // acknowledgement is answered, so it records whether the file existed at that moment; a check
    // after enroll() returns could not tell the order. The flag is atomic because the test thread
    // reads it.
    service.setHandler(
        pairingService({.creates = {create},
                        .polls = pollAnswers,
                        .acknowledge = ack,
                        .other = answer(404, "route inconnue"),
                        .acknowledged = [flag = storedBeforeAck, path = credentialsFile()] {
                          *flag = std::filesystem::exists(path);
                        }}));
  }

  // The requests since the last script(), all or those of one kind.
  std::vector<RecordedRequest> requests() const {
    // One copy provides both iterators; two calls to service.requests() would give iterators into
    // different vectors.
    std::vector<RecordedRequest> all = service.requests();
    return {all.begin() + static_cast<long>(first), all.end()};
  }
  std::vector<RecordedRequest> polls() const {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& r : requests()) {
      if (r.method == "GET") found.push_back(r);
    }
    return found;
  }
  // Tells that the request arrived, whatever answer it got.
  bool acknowledged() const {
    for (const RecordedRequest& r : requests()) {
      if (r.target.ends_with("/acknowledge")) return true;
    }
    return false;
  }

  // Gives the next pairing an empty file; the old temporary file disappears when it is closed.
  void freshOutput() {
    if (out != nullptr) std::fclose(out);
    out = std::tmpfile();
    ASSERT_NE(out, nullptr);
  }
  // Everything enroll() wrote on `out`.
  std::string printed() {
    // Text still in the stdio buffer has to be flushed before the size is measured. The position
    // at the end gives that size, and the read then starts again from the beginning.
    std::fflush(out);
    std::fseek(out, 0, SEEK_END);
    std::string text(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    size_t got = std::fread(text.data(), 1, text.size(), out);
    text.resize(got);
    return text;
  }

  std::string credentialsFile() const { return state + "/credentials.json"; }
  // The placeholder cannot equal any expected JSON, so a missing file shows up as a readable
  // mismatch.
  std::string stored() const {
    return readFile(credentialsFile()).value_or("(no credentials file)");
  }

  NoProxy noProxy;
  FakeService service;
  ScratchDir scratch;
  std::string state = scratch / "state";
  Settings settings{.ServiceUrl = service.url(), .StateDir = state};
  TrustStoreCache trust;
  ServiceLink link{.Settings = settings, .Trust = trust};
  PairingTiming timing{.Deadline = 300ms, .Pause = 20ms};
  std::FILE* out = nullptr;
  size_t first = 0;
  std::shared_ptr<std::atomic<bool>> storedBeforeAck;
};

TEST_F(EnrollmentTest, ApprovalStoresTheCredentialsThenAcknowledges) {
  script(created(), {answer(200, ""), kPending, approved()});
  ASSERT_EQ(outcome(enroll(link, "NAS \"Salon\" & co", timing, fileno(out))), "(success)");

  EXPECT_EQ(printed(), instructions("K7-93QF", "2026-05-01T10:00:00Z") + kAssociated);
  EXPECT_EQ(stored(), R"({"public_id":"home_abc","token":"tok-1"})");

  std::vector<RecordedRequest> all = requests();
  ASSERT_EQ(all.size(), 5u);
  const RecordedRequest& create = all[0];
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.target, kEnrollments);
  EXPECT_EQ(create.body, R"({"agent_name":"NAS \"Salon\" \u0026 co","architecture":"arm64"})");
  EXPECT_EQ(create.header("Content-Type"), "application/json");
  EXPECT_EQ(create.header("Authorization"), std::nullopt);
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(all[i].method, "GET") << i;
    EXPECT_EQ(all[i].target, kEnrollments + "/enr-42") << i;
    EXPECT_EQ(all[i].header("Authorization"), "Bearer claim-xyz") << i;
    EXPECT_EQ(all[i].body, "") << i;
  }
  const RecordedRequest& ack = all[4];
  EXPECT_EQ(ack.method, "POST");
  EXPECT_EQ(ack.target, kEnrollments + "/enr-42/acknowledge");
  EXPECT_EQ(ack.header("Authorization"), "Bearer claim-xyz");
  EXPECT_EQ(ack.header("Content-Type"), "application/json");
  EXPECT_EQ(ack.body, "{}");
  EXPECT_TRUE(*storedBeforeAck) << "the credentials must be stored before the acknowledgement";
}

TEST_F(EnrollmentTest, MissingCodeAndExpiryArePrintedAsNothing) {
  script(answer(201, R"({"enrollment":{"id":"a%2Fb~c","claim_token":"c","manual_code":1234,)"
                     R"("expires_at":null}})"),
         {approved("home_", "t")});
  ASSERT_EQ(outcome(enroll(link, "nas", timing, fileno(out))), "(success)");
  EXPECT_EQ(printed(), instructions("", "") + kAssociated);
  std::vector<RecordedRequest> all = requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].target, kEnrollments + "/a%2Fb~c");
  EXPECT_EQ(all[2].target, kEnrollments + "/a%2Fb~c/acknowledge");
  EXPECT_EQ(all[2].header("Authorization"), "Bearer c");
}

TEST_F(EnrollmentTest, TheServicesCodeAndExpiryArePrintedEscapedAndBounded) {
  // ESC [2J clears a terminal and CR rewrites its line: neither may reach it as sent.
  const std::string longCode(512 << 10, 'A');  // within the 1 MiB answer the client reads
  struct Case {
    std::string code, expiry;
    std::string codeShown, expiryShown;
  } cases[] = {
      {"\x1b[2JK7\r93QF", "2026\t05\x7f\xc2\x9b", "\\x1b[2JK7\\r93QF", "2026\\t05\\x7f\\xc2\\x9b"},
      // Bounded as the log's lines are: 61 bytes and an ellipsis, at a character boundary.
      {longCode, std::string(60, 'x') + "é", std::string(61, 'A') + "…",
       std::string(60, 'x') + "é"},
      {"x" + std::string(40, '\x1b'), "é",
       "x" +
           [] {
             std::string escapes;
             for (int i = 0; i < 15; ++i) escapes += "\\x1b";
             return escapes;
           }() +
           "…",
       "é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codeShown);
    freshOutput();
    std::string body = R"({"enrollment":{"id":"e","claim_token":"c","manual_code":)";
    appendJsonString(body, c.code);
    body += R"(,"expires_at":)";
    appendJsonString(body, c.expiry);
    body += "}}";
    script(answer(201, body), {approved()});
    ASSERT_EQ(outcome(enroll(link, "nas", timing, fileno(out))), "(success)");
    EXPECT_EQ(printed(), instructions(c.codeShown, c.expiryShown) + kAssociated);
  }
}

TEST_F(EnrollmentTest, IncompleteCreateAnswerStopsBeforePrinting) {
  const std::string bodies[] = {
      R"({"enrollment":{"id":42,"claim_token":"c","manual_code":"m"}})",
      R"({"enrollment":{"id":"e1","manual_code":"m","expires_at":"x"}})",
      R"({"enrollment":{"id":"","claim_token":"c"}})",
      R"({"enrollment":{"id":"e1","claim_token":null}})",
      R"({"enrollment":{"id":"e1","claim_token":["c"]}})",
      R"({"enrollment":null})",
      R"({"id":"e1","claim_token":"c"})",
      "",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    freshOutput();
    script(answer(200, body), {approved()});
    EXPECT_EQ(outcome(enroll(link, "nas", timing, fileno(out))), error(kIncomplete));
    EXPECT_EQ(printed(), "");
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(state));
  }
}

TEST_F(EnrollmentTest, FailedCreationIsReturnedAsIs) {
  const std::string cut = R"({"enrollment":{"id":"e1")";
  struct Case {
    ScriptedResponse create;
    std::string error;
  } cases[] = {
      {answer(503, " maintenance \n"), "HTTP 503: maintenance"},
      {answer(200, cut), parseJson(cut, false).error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    freshOutput();
    script(c.create, {approved()});
    EXPECT_EQ(outcome(enroll(link, "nas", timing, fileno(out))), error(c.error));
    EXPECT_EQ(printed(), "");
    EXPECT_EQ(requests().size(), 1u);
  }
}

TEST_F(EnrollmentTest, PollingWithoutApprovalEndsAtTheDeadline) {
  const std::string credentials = R"("credentials":{"public_id":"home_abc","token":"t"})";
  const std::string answers[] = {
      R"({"status":"pending"})",
      R"({"status":"APPROVED",)" + credentials + "}",
      R"({"status":"Approved",)" + credentials + "}",
      R"({"status":"approved ",)" + credentials + "}",
      R"({"status":null,)" + credentials + "}",
      "{" + credentials + "}",
      "",
  };
  for (const std::string& poll : answers) {
    SCOPED_TRACE(poll);
    freshOutput();
    script(created(), {answer(200, poll)});
    Clock::time_point start = Clock::now();
    EXPECT_EQ(outcome(enroll(link, "nas", timing, fileno(out))), error(kExpired));
    auto took = Clock::now() - start;
    EXPECT_GE(took, timing.Deadline);
    EXPECT_LT(took, 2s);
    // One poll right away, then one per pause at most.
    size_t count = polls().size();
    EXPECT_GE(count, 3u);
    EXPECT_LE(count, 16u) << "polls must pause in between";
    EXPECT_FALSE(acknowledged());
    EXPECT_EQ(printed(), instructions("K7-93QF", "2026-05-01T10:00:00Z"));
    EXPECT_FALSE(std::filesystem::exists(credentialsFile()));
  }
}

TEST_F(EnrollmentTest, DeadlineIsTestedOnlyBeforeEachPoll) {
  ScriptedResponse slowCreate = created();
  slowCreate.delay = 400ms;
  ScriptedResponse slowApproval = approved();
  slowApproval.delay = 400ms;
  struct Case {
    std::string name;
    ScriptedResponse create;
    std::vector<ScriptedResponse> polls;
    std::chrono::nanoseconds deadline;
    std::string expected;
    size_t polled;
  } cases[] = {
      {"the deadline starts after the creation", slowCreate, {approved()}, 300ms, "(success)", 1},
      {"an approval that ends after the deadline counts",
       created(),
       {kPending, slowApproval},
       300ms,
       "(success)",
       2},
      {"no time at all: no poll", created(), {approved()}, 0ns, error(kExpired), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshOutput();
    script(c.create, c.polls);
    EXPECT_EQ(outcome(enroll(link, "nas", {.Deadline = c.deadline, .Pause = 20ms}, fileno(out))),
              c.expected);
    EXPECT_EQ(polls().size(), c.polled);
    EXPECT_EQ(acknowledged(), c.polled > 0);
  }
}

TEST_F(EnrollmentTest, FailedPollEndsThePairingAtOnce) {
  ScriptedResponse broken = approved();
  broken.closeAfter = 10;
  struct Case {
    ScriptedResponse poll;
    std::optional<std::string> error;  // none: any error but the expiry and a refusal
  } cases[] = {
      {answer(410, "expirée\n"), "HTTP 410: expirée"},
      {answer(404, ""), "HTTP 404: "},
      {answer(200, R"({"status":1})"), "json: number value for text field \"status\""},
      {broken, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poll.body);
    freshOutput();
    script(created(), {c.poll, approved()});
    Clock::time_point start = Clock::now();
    Result<void> got = enroll(link, "nas", {.Deadline = 5s, .Pause = 20ms}, fileno(out));
    EXPECT_LT(Clock::now() - start, 1s);
    ASSERT_FALSE(got);
    if (c.error) {
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_NE(got.error(), kExpired);
      EXPECT_FALSE(got.error().starts_with("HTTP ")) << got.error();
    }
    EXPECT_EQ(polls().size(), 1u);
    EXPECT_FALSE(acknowledged());
    EXPECT_EQ(printed(), instructions("K7-93QF", "2026-05-01T10:00:00Z"));
  }
}

TEST_F(EnrollmentTest, RejectedCredentialsAreNeitherStoredNorAcknowledged) {
  const std::string earlier = R"({"public_id":"home_old","token":"old"})";
  writeText(credentialsFile(), earlier);
  const ScriptedResponse approvals[] = {
      approved("x_1", "t"),
      approved("Home_abc", "t"),
      approved("home_abc", ""),
      answer(200, R"({"status":"approved"})"),
  };
  for (const ScriptedResponse& approval : approvals) {
    SCOPED_TRACE(approval.body);
    freshOutput();
    script(created(), {approval});
    EXPECT_EQ(outcome(enroll(link, "nas", timing, fileno(out))), error(kInvalidReceived));
    EXPECT_FALSE(acknowledged());
    EXPECT_EQ(printed(), instructions("K7-93QF", "2026-05-01T10:00:00Z"));
    EXPECT_EQ(stored(), earlier);
  }
}

TEST_F(EnrollmentTest, StoreFailureIsReturnedWithoutAcknowledging) {
  writeText(state, "a file where the state directory should be");
  Result<void> expected = saveCredentials(settings, "home_abc", "tok-1");
  ASSERT_FALSE(expected);
  script(created(), {approved()});
  EXPECT_EQ(outcome(enroll(link, "nas", timing, fileno(out))), error(expected.error()));
  EXPECT_FALSE(acknowledged());
}

TEST_F(EnrollmentTest, AcknowledgementOutcomeDoesNotMatter) {
  ScriptedResponse broken = answer(200, "{\"ok\":true}");
  broken.closeAfter = 3;
  const ScriptedResponse acks[] = {answer(500, "panne"), answer(404, ""), broken,
                                   answer(200, "pas du JSON")};
  for (const ScriptedResponse& ack : acks) {
    SCOPED_TRACE(std::to_string(ack.status) + " " + ack.body);
    freshOutput();
    script(created(), {approved("home_new", "tok-2")}, ack);
    EXPECT_EQ(outcome(enroll(link, "nas", timing, fileno(out))), "(success)");
    EXPECT_TRUE(acknowledged());
    EXPECT_EQ(printed(), instructions("K7-93QF", "2026-05-01T10:00:00Z") + kAssociated);
    EXPECT_EQ(stored(), R"({"public_id":"home_new","token":"tok-2"})");
  }
}

}  // namespace
}  // namespace korvane

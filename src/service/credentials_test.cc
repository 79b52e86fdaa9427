/*
 * Exercises storing, reading and choosing the device identity on a real file system, in a scratch
 * directory that belongs to one test. Saves and loads go through the public functions, and their
 * results are flattened to text, so that one comparison covers both the value and the error
 * message. The checks then look past the returned result at the bytes, the modes and the leftovers
 * on disk, since much of what saving promises shows only there. The last test puts several threads
 * and a second process on the same file at once.
 */
#include "service/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "base/files.h"
#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;

// These texts are spelled out again because the constants of credentials.cc sit in an unnamed
// namespace; a change of wording there has to be repeated here.
const std::string kNotAssociated = "agent non associé; lancez korvane-home-agent --enroll";
const std::string kInvalidLocal = "identifiants locaux invalides";
const std::string kInvalidReceived = "identifiants reçus invalides";

// Permission bits of `path`, or -1 when it does not exist.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type bits that st_mode also carries, so a regular file with mode 0600
  // compares equal to plain 0600.
  return static_cast<int>(st.st_mode & 07777);
}

// The placeholder is not JSON, so a read that fails shows up as a mismatch with the expected
// content instead of stopping the test.
std::string contentOf(const std::string& path) { return readFile(path).value_or("(unreadable)"); }

// A load's outcome as one text: "public_id|token" or "error: ...".
std::string outcome(const Result<credentials>& r) {
  return r ? r->PublicID + "|" + r->Token : "error: " + r.error();
}
std::string outcome(const Result<void>& r) { return r ? "(success)" : "error: " + r.error(); }
std::string error(const std::string& text) { return "error: " + text; }

// Every test gets its own state directory (not created yet) and no override.
class CredentialsTest : public testing::Test {
 protected:
  std::string file() const { return state + "/credentials.json"; }

  // The order of these three members matters: they are initialised from top to bottom, state is
  // built from scratch, and settings copies state.
  ScratchDir scratch;
  std::string state = scratch / "state";
  Settings settings{.StateDir = state};
};

TEST_F(CredentialsTest, PathIsJoinedAndCleaned) {
  struct Case {
    std::string dir;
    std::string path;
  } cases[] = {
      {"/x/var", "/x/var/credentials.json"},
      {"/x/var/", "/x/var/credentials.json"},
      {"/x//var///", "/x/var/credentials.json"},
      {"state/", "state/credentials.json"},
      {Settings{}.StateDir, "/var/packages/KorvaneHome/var/credentials.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(credentialsPath(Settings{.StateDir = c.dir}), c.path) << c.dir;
  }
}

// Each row runs twice, through loadCredentials and through readStoredCredentials followed by
// credentialsIn, and both must agree. The rows "{}" and "null" parse well but leave both fields
// empty, so it is validCredentials that refuses them. Member names match in any letter case, while
// the "home_" prefix of the value does not: "PUBLIC_ID" is accepted, "Home_x" is refused.
TEST_F(CredentialsTest, LoadFollowsTheOverrideThenTheFile) {
  const std::string valid = R"({"public_id":"home_f","token":"tf"})";
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::string id;                   // the PublicID setting; "" when unset
    std::string token;                // the Token setting; "" when unset
    std::string expected;
  } cases[] = {
      // Both settings win, unchecked, whatever the file holds.
      {std::nullopt, "x", "y", "x|y"},
      {valid, "home_e", "te", "home_e|te"},
      {"garbage", "a", "b", "a|b"},
      // One of them alone is ignored.
      {valid, "home_e", "", "home_f|tf"},
      {valid, "", "te", "home_f|tf"},
      {std::nullopt, "x", "", error(kNotAssociated)},
      {std::nullopt, "", "", error(kNotAssociated)},
      // What the file must hold.
      {valid, "", "", "home_f|tf"},
      {valid + " \n\t", "", "", "home_f|tf"},
      {R"({"public_id":"home_f","token":"tf","extra":[1,{}],"n":null})", "", "", "home_f|tf"},
      {R"({"PUBLIC_ID":"home_c","Token":"tc"})", "", "", "home_c|tc"},
      {R"({"public_id":"home_","token":"t"})", "", "", "home_|t"},
      {valid + "x", "", "", error(kInvalidLocal)},
      {valid + "{}", "", "", error(kInvalidLocal)},
      {"{}", "", "", error(kInvalidLocal)},
      {"", "", "", error(kInvalidLocal)},
      {"null", "", "", error(kInvalidLocal)},
      {"[]", "", "", error(kInvalidLocal)},
      {R"({"public_id":"Home_x","token":"t"})", "", "", error(kInvalidLocal)},
      {R"({"public_id":"home","token":"t"})", "", "", error(kInvalidLocal)},
      {R"({"public_id":"xhome_","token":"t"})", "", "", error(kInvalidLocal)},
      {R"({"public_id":"home_x","token":""})", "", "", error(kInvalidLocal)},
      {R"({"public_id":"home_x"})", "", "", error(kInvalidLocal)},
      {R"({"public_id":5,"token":"t"})", "", "", error(kInvalidLocal)},
      {R"({"public_id":"home_x","token":true})", "", "", error(kInvalidLocal)},
  };
  for (const Case& c : cases) {
    // Clearing the directory keeps the file of the previous row from answering for a row that has
    // none.
    std::filesystem::remove_all(state);
    if (c.file) writeText(file(), *c.file);
    // The override goes into a copy, so it cannot leak into the next row.
    Settings given = settings;
    given.PublicID = c.id;
    given.Token = c.token;
    EXPECT_EQ(outcome(loadCredentials(given)), c.expected)
        << "file " << c.file.value_or("(none)") << ", id " << c.id << ", token " << c.token;
    // The page's guard judges what it read in one go exactly as a load would.
    Result<StoredCredentials> stored = readStoredCredentials(given);
    ASSERT_TRUE(stored) << stored.error();
    // This compares optionals, so an empty file and a missing one stay apart: the row with "" must
    // give an engaged empty string, and thus the invalid error, not the not-enrolled one.
    EXPECT_EQ(stored->Content, c.file);
    EXPECT_EQ(outcome(credentialsIn(given, *stored)), c.expected) << c.file.value_or("(none)");
  }
}

TEST_F(CredentialsTest, StoredCredentialsThatCannotBeReadAreAFailureNotAnAbsence) {
  // This makes a directory that is itself named credentials.json. Opening it for reading works and
  // only the read fails, which is why the expected message begins with "read".
  std::filesystem::create_directories(file());
  Result<StoredCredentials> directory = readStoredCredentials(settings);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "read " + file() + ": Is a directory");

  std::filesystem::remove_all(state);
  // The link's target holds a valid identity, so following the link would succeed and be noticed.
  writeText(scratch / "outside", R"({"public_id":"home_o","token":"t"})");
  std::filesystem::create_directories(state);
  std::filesystem::create_symlink(scratch / "outside", file());
  Result<StoredCredentials> link = readStoredCredentials(settings);
  ASSERT_FALSE(link);
  // Here the failure comes from the open itself: this is the platform's text for ELOOP, which an
  // open that refuses links reports.
  EXPECT_EQ(link.error(), "open " + file() + ": Too many levels of symbolic links");

  // No state directory, or a file in its place: nothing can stand there.
  std::filesystem::remove_all(state);
  // The fallback "?" differs from an empty StoredCredentials, so equality proves that the read
  // succeeded and found no file; an error would compare unequal.
  EXPECT_EQ(readStoredCredentials(settings).value_or(StoredCredentials{.Content = "?"}),
            StoredCredentials{});
  writeText(state, "a file in place of the directory");
  EXPECT_EQ(readStoredCredentials(settings).value_or(StoredCredentials{.Content = "?"}),
            StoredCredentials{});
}

// The comparison is on bytes, not on meaning. One added space makes the file a different one, and
// a file that already holds the very pair being saved is still refused when the pairing began from
// something else. Damaged content such as "{}" is accepted as a starting point, because it is
// never parsed here.
TEST_F(CredentialsTest, ASaveOverWhatAPairingBeganFromStoresOnlyOverTheSame) {
  const std::string earlier = R"({"public_id":"home_old","token":"t"})";
  const std::string saved = R"({"public_id":"home_new","token":"n"})";
  struct Case {
    std::optional<std::string> now;   // credentials.json at the save; none: no file
    std::optional<std::string> over;  // what the pairing began from; none: no file
    bool stores;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {earlier, earlier, true},
      {"{}", "{}", true},  // a damaged file that the pairing began from
      {earlier, std::nullopt, false},
      {std::nullopt, earlier, false},
      {earlier + " ", earlier, false},
      {saved, earlier, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now.value_or("(none)") + " over " + c.over.value_or("(none)"));
    std::filesystem::remove_all(state);
    if (c.now) writeText(file(), *c.now);
    Result<void> got = saveCredentials(settings, "home_new", "n", StoredCredentials{c.over});
    EXPECT_EQ(outcome(got),
              c.stores ? "(success)" : error("Ce NAS a été associé autrement entre-temps."));
    // After a refusal the file must be exactly what it was before, including still missing when
    // there was none.
    EXPECT_EQ(readFile(file()).value_or("(none)"), c.stores ? saved : c.now.value_or("(none)"));
    EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
  }
  // Over credentials that cannot be read now, nothing.
  std::filesystem::remove_all(state);
  // The given StoredCredentials holds no file, yet the save must not take an unreadable entry for
  // an absent one: the read under the lock fails, and that alone refuses the save.
  std::filesystem::create_directories(file());
  EXPECT_EQ(outcome(saveCredentials(settings, "home_new", "n", StoredCredentials{})),
            error("Ce NAS a été associé autrement entre-temps."));
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

// Two paths lead to the same message. With a directory in place of the file the read fails, and
// loadCredentials substitutes an empty StoredCredentials; with a file in place of the state
// directory the read succeeds and reports no file.
TEST_F(CredentialsTest, UnreadableFileMeansNotAssociated) {
  std::filesystem::create_directories(file());  // a directory in place of the file
  EXPECT_EQ(outcome(loadCredentials(settings)), error(kNotAssociated));

  std::filesystem::remove_all(state);
  writeText(state, "a file in place of the directory");
  EXPECT_EQ(outcome(loadCredentials(settings)), error(kNotAssociated));
}

TEST_F(CredentialsTest, InvalidPairTouchesNothing) {
  const std::pair<std::string, std::string> pairs[] = {
      {"x_1", "t"}, {"home_x", ""}, {"Home_x", "t"}, {"home", "t"}, {"", ""},
  };
  for (const auto& [id, token] : pairs) {
    EXPECT_EQ(outcome(saveCredentials(settings, id, token)), error(kInvalidReceived))
        << id << "|" << token;
    // The pair is checked before makeDirs runs, so a refused save must not even leave the state
    // directory behind.
    EXPECT_FALSE(std::filesystem::exists(state)) << id << "|" << token;
  }

  const std::string earlier = R"({"public_id":"home_old","token":"old"})";
  // The second round repeats the refusals over an existing identity, which has to survive them
  // byte for byte.
  writeText(file(), earlier);
  for (const auto& [id, token] : pairs) {
    EXPECT_EQ(outcome(saveCredentials(settings, id, token)), error(kInvalidReceived))
        << id << "|" << token;
  }
  EXPECT_EQ(contentOf(file()), earlier);
  // Listing the whole directory also catches a stray temporary or lock file, which a look at
  // credentials.json alone would miss.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(state)) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"credentials.json"});
}

TEST_F(CredentialsTest, SaveCreatesTheStateDirectoryAndAPrivateFile) {
  // With a umask of 0 the modes seen below are exactly the ones the code asked for; a stricter
  // umask could hide a request that is too wide.
  ScopedUmask noMask(0);
  const std::string deep = scratch / "a/b/state";
  settings.StateDir = deep;
  ASSERT_EQ(outcome(saveCredentials(settings, "home_x", "t")), "(success)");
  // Missing parents are created as privately as the state directory itself, so all three levels
  // are checked.
  for (const std::string& d : {scratch / "a", scratch / "a/b", deep}) {
    EXPECT_EQ(modeOf(d), 0700) << d;
  }
  EXPECT_EQ(modeOf(deep + "/credentials.json"), 0600);
  EXPECT_EQ(contentOf(deep + "/credentials.json"), R"({"public_id":"home_x","token":"t"})");
  EXPECT_EQ(outcome(loadCredentials(settings)), "home_x|t");
}

TEST_F(CredentialsTest, ExistingStateDirectoryKeepsItsMode) {
  ScopedUmask noMask(0);
  // The directory is made beforehand with a wider mode than makeDirs would give it, so a save that
  // reset the mode would show as 0700.
  ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
  ASSERT_EQ(outcome(saveCredentials(settings, "home_x", "t")), "(success)");
  EXPECT_EQ(modeOf(state), 0755);
  EXPECT_EQ(modeOf(file()), 0600);
}

TEST_F(CredentialsTest, FileHoldsCompactJsonThatLoadsBack) {
  struct Case {
    std::string id;
    std::string token;
    std::string bytes;
    std::string loaded;
  } cases[] = {
      {"home_x", "t", R"({"public_id":"home_x","token":"t"})", "home_x|t"},
      {"home_", "a\"b\\c/d", R"({"public_id":"home_","token":"a\"b\\c/d"})", "home_|a\"b\\c/d"},
      {"home_<&>", "é\n", R"({"public_id":"home_\u003c\u0026\u003e","token":"é\n"})",
       "home_<&>|é\n"},
      {"home_x", "t\xff", R"({"public_id":"home_x","token":"t\ufffd"})", "home_x|t\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(outcome(saveCredentials(settings, c.id, c.token)), "(success)") << c.id;
    EXPECT_EQ(contentOf(file()), c.bytes);
    EXPECT_EQ(outcome(loadCredentials(settings)), c.loaded);
  }
}

TEST_F(CredentialsTest, TrailingSlashOnTheStateDirectoryNamesTheSameFile) {
  // Saving uses the path with the slash and loading the one without, so both must resolve to one
  // file.
  ASSERT_EQ(outcome(saveCredentials(Settings{.StateDir = state + "/"}, "home_x", "t")),
            "(success)");
  EXPECT_EQ(contentOf(file()), R"({"public_id":"home_x","token":"t"})");
  EXPECT_EQ(outcome(loadCredentials(settings)), "home_x|t");
}

TEST_F(CredentialsTest, LeftoverTemporaryFileDoesNotHarmTheNextSave) {
  ScopedUmask noMask(0);
  ASSERT_EQ(outcome(saveCredentials(settings, "home_old", "old")), "(success)");
  // A save that died between writing the temporary file and the rename.
  writeText(file() + ".tmp", R"({"public_id":"home_half)");
  // The leftover is readable by others on purpose: if the next save reused it without resetting
  // its mode, the final check for 0600 would fail.
  ASSERT_EQ(::chmod((file() + ".tmp").c_str(), 0644), 0);
  // A load looks only at credentials.json, so the half-written neighbour does not affect it.
  EXPECT_EQ(outcome(loadCredentials(settings)), "home_old|old");

  ASSERT_EQ(outcome(saveCredentials(settings, "home_new", "new")), "(success)");
  EXPECT_EQ(contentOf(file()), R"({"public_id":"home_new","token":"new"})");
  EXPECT_EQ(modeOf(file()), 0600);
}

TEST_F(CredentialsTest, SaveWritesTheFileEvenWhenTheOverrideIsSet) {
  // The override decides what a load returns, not what a save stores: the file gets home_x, while
  // the load still answers home_env.
  settings.PublicID = "home_env";
  settings.Token = "env";
  ASSERT_EQ(outcome(saveCredentials(settings, "home_x", "t")), "(success)");
  EXPECT_EQ(contentOf(file()), R"({"public_id":"home_x","token":"t"})");
  EXPECT_EQ(outcome(loadCredentials(settings)), "home_env|env");
}

TEST_F(CredentialsTest, PlatformErrorsPassThrough) {
  // A file where the state directory should be.
  writeText(state, "x");
  Result<void> got = saveCredentials(settings, "home_x", "t");
  ASSERT_FALSE(got);
  // The pair is valid, so the error must be the platform's, recognised by the path it names, and
  // not the validation text.
  EXPECT_NE(got.error(), kInvalidReceived);
  EXPECT_NE(got.error().find(state), std::string::npos) << got.error();
  EXPECT_EQ(contentOf(state), "x");

  // A directory where the file should be.
  std::filesystem::remove(state);
  // A rename cannot put a file over a directory. The inner directory lets the last check see that
  // the content was left alone too.
  std::filesystem::create_directories(file() + "/inside");
  got = saveCredentials(settings, "home_x", "t");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find(file()), std::string::npos) << got.error();
  EXPECT_TRUE(std::filesystem::is_directory(file() + "/inside"));
}

TEST_F(CredentialsTest, ConcurrentSavesNeverLeaveAMixedFile) {
  // Pairs of different lengths, so that interleaved writes would show.
  auto pairOf = [](int writer) {
    // Writer 0 gets a token of 10 letters "a", writer 4 one of 10 + 40 * 4 = 170 letters "e".
    return std::pair<std::string, std::string>{
        "home_w" + std::to_string(writer),
        std::string(10 + 40 * writer, static_cast<char>('a' + writer))};
  };
  // The same five pairs in two forms: the exact file text for raw reads, and the text that outcome
  // gives for loads.
  std::set<std::string> written;
  std::set<std::string> loadable;
  for (int w = 0; w <= 4; ++w) {
    auto [id, token] = pairOf(w);
    written.insert(R"({"public_id":")" + id + R"(","token":")" + token + R"("})");
    loadable.insert(id + "|" + token);
  }
  // One save happens before anybody reads; otherwise an early load could find no file and be
  // counted as bad.
  ASSERT_EQ(outcome(saveCredentials(settings, "home_w0", pairOf(0).second)), "(success)");

  // Another process saves at the same time as the threads below.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The fork comes before any thread of this test is started, since a child gets only the forking
  // thread and could inherit a lock held by another. It reports through its exit status, and _exit
  // keeps it from running the destructors and exit handlers it shares with the parent.
  if (child == 0) {
    auto [id, token] = pairOf(4);
    int failures = 0;
    for (int i = 0; i < 100; ++i) failures += saveCredentials(settings, id, token) ? 0 : 1;
    ::_exit(failures == 0 ? 0 : 1);
  }

  std::atomic<bool> writing = true;
  std::atomic<int> badLoads = 0;
  std::atomic<int> badFiles = 0;
  std::atomic<int> failedSaves = 0;
  // Each call loads and reads separately, so the two may see different saves; either is fine as
  // long as each sees a complete one.
  auto check = [&] {
    if (!loadable.contains(outcome(loadCredentials(settings)))) ++badLoads;
    // A rename replaces the file in one step: it is never missing, never partial.
    if (!written.contains(contentOf(file()))) ++badFiles;
  };
  std::thread reader([&] {
    while (writing) check();
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The writer's number is captured by value because the loop variable changes while the threads
    // run.
    writers.emplace_back([&, w] {
      auto [id, token] = pairOf(w);
      for (int i = 0; i < 50; ++i) {
        if (!saveCredentials(settings, id, token)) ++failedSaves;
        check();
      }
    });
  }
  for (std::thread& t : writers) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The reader is stopped only after the threads and the child have finished, so it watches during
  // all of the saves.
  writing = false;
  reader.join();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's saves failed";
  EXPECT_EQ(failedSaves, 0);
  EXPECT_EQ(badLoads, 0);
  EXPECT_EQ(badFiles, 0);
  // Which save came last is not determined, so any of the five complete texts is accepted.
  EXPECT_TRUE(written.contains(contentOf(file())));
  EXPECT_EQ(modeOf(file()), 0600);
}

}  // namespace
}  // namespace korvane

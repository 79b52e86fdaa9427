/*
 * Checks the file helpers against the real file system, and the path and error-text functions on
 * plain strings. Each fixture test works in a scratch directory of its own: it builds a starting
 * state with raw system calls, runs a helper, then looks at the outcome through stat, access or
 * contentOf. contentOf goes through readFile, so a broken readFile also shows up in the
 * replacement tests. Error texts are compared whole, which ties the expectations to the C
 * library's wording.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support.h"

namespace korvane {
namespace {

using testing_support::ScopedUmask;

// A fresh directory per test, removed afterwards, with umask 0 so that modes show unmasked.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/korvane_files_XXXXXX";
    // A fatal failure here makes gtest skip the test body, which would otherwise build paths
    // straight under "/" from an empty root_.
    ASSERT_NE(nullptr, ::mkdtemp(name)) << std::strerror(errno);
    root_ = name;
  }
  // remove_all deletes a symbolic link itself and does not go through it to the target.
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string path(const std::string& name) const { return root_ + "/" + name; }

  // Permission bits of `p`, or -1 when it does not exist.
  static int modeOf(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    // 07777 keeps the set-id and sticky bits as well, so a stray one makes a comparison with 0600
    // or 0700 fail.
    return static_cast<int>(st.st_mode & 07777);
  }
  static bool isDir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // access follows links, so a dangling link counts as absent.
  static bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

  // Creates a file with `content` and exactly `mode`.
  static void put(const std::string& p, const std::string& content, mode_t mode) {
    // O_TRUNC rewrites an existing file in place and keeps its inode, which the identity test
    // relies on. The mode passed here counts only for a new file, hence the chmod below.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << p << ": " << std::strerror(errno);
    // One write must take the whole content; a short write fails the test and is not retried.
    ASSERT_EQ(static_cast<ssize_t>(content.size()), ::write(fd, content.data(), content.size()));
    ::close(fd);
    ASSERT_EQ(0, ::chmod(p.c_str(), mode));
  }
  static std::string contentOf(const std::string& p) {
    Result<std::string> r = readFile(p);
    // A failed read comes back as text in angle brackets, so the comparison in the test prints the
    // reason.
    return r ? *r : "<" + r.error() + ">";
  }

  // Being a member, it is in place before SetUp and stays until after TearDown.
  ScopedUmask umask_{0};
  std::string root_;
};

TEST(SystemErrorTest, FormsOperationSubjectAndReason) {
  EXPECT_EQ("open /x: No such file or directory", systemError("open", "/x", ENOENT));
  EXPECT_EQ("mkdir /a/b: Not a directory", systemError("mkdir", "/a/b", ENOTDIR));
}

TEST(PathTest, CleanPath) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Rooted and relative paths differ once ".." has nothing left to remove: "/../a" drops it at the
  // root, while in "a/../../b" the first ".." uses up "a" and the second stays, giving "../b".
  const Case cases[] = {
      {"a//b/../c/", "a/c"},
      {"/..", "/"},
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/./b/.", "/a/b"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../..", "../.."},
      {"a/../..", ".."},
      {"a/..", "."},
      {"a/../../b", "../b"},
      {"/x/y/", "/x/y"},
      {"abc", "abc"},
      {"a/b/../../c/..", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, cleanPath(c.input)) << '"' << c.input << '"';
}

TEST(PathTest, JoinPath) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  };
  // An absolute name does not replace the directory ("rel/" and "/abs" give "rel/abs"), and an
  // empty directory must not turn "f" into "/f".
  const Case cases[] = {
      {"/x/y/", "credentials.json", "/x/y/credentials.json"},
      {"/var/x", "sequence", "/var/x/sequence"},
      {"/var/packages/KorvaneHome/var//", "sequence", "/var/packages/KorvaneHome/var/sequence"},
      {"/", "x", "/x"},
      {"rel", "f", "rel/f"},
      {"rel/", "/abs", "rel/abs"},
      {"/x/y", "../z", "/x/z"},
      {"", "f", "f"},
      {"/x/", "", "/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, joinPath(c.dir, c.name)) << '"' << c.dir << "\" + \"" << c.name << '"';
  }
}

TEST(PathTest, DirName) {
  EXPECT_EQ("/a/b", dirName("/a/b/c"));
  EXPECT_EQ(".", dirName("c"));
  EXPECT_EQ("/", dirName("/c"));
  // The trailing separator ends an empty last element; that element is dropped, not "b".
  EXPECT_EQ("a/b", dirName("a/b/"));
  EXPECT_EQ("a", dirName("a//b"));
}

TEST_F(FilesTest, ReadFileReturnsTheWholeContent) {
  // Larger than one read, with a NUL byte inside.
  std::string big(100000, 'x');
  // The explicit length keeps the leading NUL; from the literal alone the string would be empty.
  big += std::string("\0end", 4);
  put(path("f"), big, 0600);
  EXPECT_EQ(big, contentOf(path("f")));
  put(path("empty"), "", 0600);
  EXPECT_EQ("", contentOf(path("empty")));
}

TEST_F(FilesTest, ReadFileErrors) {
  Result<std::string> missing = readFile(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ("open " + path("missing") + ": No such file or directory", missing.error());

  Result<std::string> directory = readFile(root_);
  ASSERT_FALSE(directory);
  // A directory can be opened for reading, so the failure comes from the read and the text names
  // that step.
  EXPECT_EQ("read " + root_ + ": Is a directory", directory.error());

  put(path("file"), "x", 0600);
  Result<std::string> underFile = readFile(path("file/x"));
  ASSERT_FALSE(underFile);
  EXPECT_EQ("open " + path("file/x") + ": Not a directory", underFile.error());
}

TEST_F(FilesTest, StateFilesAreReadWithoutUpdatingTheirAccessTime) {
  // An access time two days old, which any read that updates it replaces.
  auto aged = [&](const std::string& name) {
    put(path(name), "x", 0644);
    // The first entry is the access time; UTIME_OMIT leaves the modification time alone. Two days
    // matter under Linux's relatime, which refreshes an access time only when it is over a day old
    // or not later than the last change.
    timespec times[2] = {{.tv_sec = ::time(nullptr) - 2 * 86400, .tv_nsec = 0},
                         {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
    // EXPECT and not ASSERT, because a fatal assertion cannot return from a lambda that yields a
    // string.
    EXPECT_EQ(0, ::utimensat(AT_FDCWD, path(name).c_str(), times, 0));
    return path(name);
  };
  auto accessed = [](const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_atim.tv_sec;
  };
  // "other" is the control: it is read the ordinary way to learn whether access times move here at
  // all.
  const std::string other = aged("other"), state = aged("state");
  const auto before = accessed(state);
  ASSERT_TRUE(readFile(other));
  if (accessed(other) == before) GTEST_SKIP() << "this file system keeps no access times";
  ASSERT_TRUE(readFile(state, Links::kRefuse));
  EXPECT_EQ(accessed(state), before);

  // A reader who does not own the file may not keep its access time: it still reads it.
  if (::geteuid() != 0) {
    // Root owns this file and everyone may read it, so a process that is not root can read it
    // without being its owner.
    EXPECT_TRUE(readFile("/etc/passwd", Links::kRefuse));
    return;
  }
  // mkdtemp made the directory 0700; the child's other user needs search permission to reach the
  // file.
  ASSERT_EQ(0, ::chmod(root_.c_str(), 0755));
  // Giving up root cannot be undone within a process, so a child does it and the remaining tests
  // keep their rights.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends with _exit and never returns into gtest, where TearDown would remove the
  // directory under the parent.
  if (child == 0) {
    // The group must change first: after setuid the process may no longer call setgid.
    bool read = ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                readFile(state, Links::kRefuse).value_or("") == "x";
    ::_exit(read ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FilesTest, FileIdentityChangesWithARewriteAndNeverFollowsALink) {
  const std::string file = path("sequence"), link = path("link");
  EXPECT_EQ(fileIdentity(file), std::nullopt);
  put(file, "1440", 0600);
  std::optional<FileIdentity> first = fileIdentity(file);
  ASSERT_TRUE(first);
  // Four bytes become five, so the size differs even if both writes get the same time stamp.
  put(file, "14400", 0600);  // rewritten in place
  std::optional<FileIdentity> rewritten = fileIdentity(file);
  EXPECT_NE(rewritten, first);
  // The size stays at five bytes; the new inode is what tells the versions apart.
  ASSERT_TRUE(replaceFile(file, "14400"));
  EXPECT_NE(fileIdentity(file), rewritten);

  ASSERT_EQ(0, ::symlink(file.c_str(), link.c_str()));
  EXPECT_NE(fileIdentity(link), fileIdentity(file));
}

TEST_F(FilesTest, MakeDirsCreatesParentsWithTheMode) {
  ASSERT_TRUE(makeDirs(path("a/b/c")));
  for (const char* name : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(isDir(path(name))) << name;
    EXPECT_EQ(0700, modeOf(path(name))) << name;
  }
  // The trailing separator adds no element, and the mode applies to the created parent as well as
  // to the last directory.
  ASSERT_TRUE(makeDirs(path("m/n/"), 0750));
  EXPECT_EQ(0750, modeOf(path("m")));
  EXPECT_EQ(0750, modeOf(path("m/n")));
}

TEST_F(FilesTest, MakeDirsAppliesTheUmask) {
  ScopedUmask mask(022);
  ASSERT_TRUE(makeDirs(path("a/b"), 0777));
  // 0777 without the bits of 022 leaves 0755, for the parent too.
  EXPECT_EQ(0755, modeOf(path("a")));
  EXPECT_EQ(0755, modeOf(path("a/b")));
}

TEST_F(FilesTest, MakeDirsKeepsExistingDirectories) {
  ASSERT_EQ(0, ::mkdir(path("old").c_str(), 0755));
  ASSERT_TRUE(makeDirs(path("old")));
  EXPECT_EQ(0755, modeOf(path("old")));
  ASSERT_TRUE(makeDirs(path("old/new")));
  EXPECT_EQ(0755, modeOf(path("old")));
  EXPECT_EQ(0700, modeOf(path("old/new")));
  EXPECT_TRUE(makeDirs(path("old/new")));
}

TEST_F(FilesTest, MakeDirsFailsWhereAFileStands) {
  put(path("file"), "x", 0600);
  struct Case {
    std::string target;
    std::string want;
  };
  // Each error names the file that blocks the way, not the deeper path that was asked for.
  const Case cases[] = {
      {path("file"), "mkdir " + path("file") + ": Not a directory"},
      {path("file/sub"), "mkdir " + path("file") + ": Not a directory"},
      {path("file/sub/deeper"), "mkdir " + path("file") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    Result<void> made = makeDirs(c.target);
    ASSERT_FALSE(made) << c.target;
    EXPECT_EQ(c.want, made.error()) << c.target;
  }
  EXPECT_EQ("x", contentOf(path("file")));
}

TEST_F(FilesTest, ReadFileIfPresentTellsAMissingFileFromOneThatCannotBeRead) {
  put(path("file"), "12", 0600);
  ASSERT_EQ(0, ::symlink(path("file").c_str(), path("link").c_str()));
  struct Case {
    std::string path;
    Links links;
    std::string expected;  // the content, "(none)", or the error
  } cases[] = {
      {path("file"), Links::kRefuse, "12"},
      {path("missing"), Links::kRefuse, "(none)"},
      {path("missing/f"), Links::kFollow, "(none)"},
      {root_, Links::kRefuse, "read " + root_ + ": Is a directory"},
      {path("link"), Links::kRefuse,
       "open " + path("link") + ": Too many levels of symbolic links"},
      {path("link"), Links::kFollow, "12"},
      {path("file/f"), Links::kFollow, "(none)"},
  };
  for (const Case& c : cases) {
    auto read = readFileIfPresent(c.path, c.links);
    // Folds the three outcomes into one text: the content, "(none)" for a file that is not there,
    // or the error.
    EXPECT_EQ(read ? read->value_or("(none)") : read.error(), c.expected) << c.path;
  }
  Result<std::string> missing = readFile(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ("open " + path("missing") + ": No such file or directory", missing.error());
}

TEST_F(FilesTest, ReplaceFileTellsEachStepWhileTheOldFileStandsUntilTheRename) {
  const std::string target = path("sequence");
  put(target, "41", 0600);
  std::vector<std::string> seen;  // each step, with what the file and the temporary file hold
  ASSERT_TRUE(replaceFile(target, "1482", [&](ReplaceStep step) {
    seen.push_back(std::to_string(static_cast<int>(step)) + " " + contentOf(target) + " " +
                   (exists(target + ".tmp") ? "[" + contentOf(target + ".tmp") + "]" : "-"));
  }));
  // Each entry is step, target, temporary file. "[]" is a temporary file that exists but is empty,
  // "-" is none; the target reads 41 until step 2.
  EXPECT_EQ(seen, (std::vector<std::string>{"0 41 []", "1 41 [1482]", "2 1482 -"}));
}

TEST_F(FilesTest, ReplaceFileSwapsInANewFile) {
  const std::string target = path("credentials.json");
  put(target, "the earlier and longer content", 0644);
  struct stat before {};
  ASSERT_EQ(0, ::stat(target.c_str(), &before));

  ASSERT_TRUE(replaceFile(target, R"({"public_id":"p"})"));
  EXPECT_EQ(R"({"public_id":"p"})", contentOf(target));
  // The mode is that of the new file; the 0644 of the earlier one is not carried over.
  EXPECT_EQ(0600, modeOf(target));
  EXPECT_FALSE(exists(target + ".tmp"));
  struct stat after {};
  ASSERT_EQ(0, ::stat(target.c_str(), &after));
  // Both files exist until the rename, so their inode numbers cannot coincide.
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced through a rename, not rewritten";

  ASSERT_TRUE(replaceFile(path("fresh"), "x"));
  EXPECT_EQ("x", contentOf(path("fresh")));
  EXPECT_EQ(0600, modeOf(path("fresh")));
}

TEST_F(FilesTest, ReplaceFileIgnoresAStaleTemporaryFile) {
  const std::string target = path("credentials.json");
  put(target + ".tmp", "left over by a crash, with a wider mode and a longer text", 0644);
  ASSERT_TRUE(replaceFile(target, "new"));
  EXPECT_EQ("new", contentOf(target));
  // Reusing the stale file would have kept its 0644, since open applies a mode only when it
  // creates.
  EXPECT_EQ(0600, modeOf(target));
  EXPECT_FALSE(exists(target + ".tmp"));
}

TEST_F(FilesTest, ReplaceFileFailureLeavesTheEarlierFile) {
  const std::string target = path("credentials.json");
  put(target, "earlier", 0600);

  // The temporary file cannot be created: a directory that cannot be removed holds its name.
  ASSERT_EQ(0, ::mkdir((target + ".tmp").c_str(), 0700));
  // With a file inside, neither unlink nor rmdir can clear the name, so creating the temporary
  // file ends in "File exists".
  put(target + ".tmp/inside", "x", 0600);
  Result<void> blocked = replaceFile(target, "new");
  ASSERT_FALSE(blocked);
  EXPECT_EQ("open " + target + ".tmp: File exists", blocked.error());
  EXPECT_EQ("earlier", contentOf(target));

  // The directory is missing.
  Result<void> missing = replaceFile(path("gone/credentials.json"), "new");
  ASSERT_FALSE(missing);
  EXPECT_EQ("open " + path("gone/credentials.json.tmp") + ": No such file or directory",
            missing.error());
}

TEST_F(FilesTest, LinksInPlaceOfStateFilesAreNeverFollowed) {
  const std::string outside = path("outside"), link = path("link");
  put(outside, "kept", 0644);
  ASSERT_EQ(0, ::symlink(outside.c_str(), link.c_str()));
  const std::string refused = "open " + link + ": Too many levels of symbolic links";

  Result<std::string> read = readFile(link, Links::kRefuse);
  ASSERT_FALSE(read);
  EXPECT_EQ(refused, read.error());
  EXPECT_EQ("kept", contentOf(link));  // followed when allowed

  // A link at the temporary name is removed; one at the file's name is replaced.
  const std::string target = path("credentials.json");
  ASSERT_EQ(0, ::symlink(outside.c_str(), (target + ".tmp").c_str()));
  ASSERT_TRUE(replaceFile(target, "new"));
  EXPECT_EQ("new", contentOf(target));
  ASSERT_TRUE(replaceFile(link, "newer"));
  EXPECT_EQ("newer", contentOf(link));
  struct stat info {};
  // lstat examines the name itself; stat would report a regular file even through a surviving
  // link.
  ASSERT_EQ(0, ::lstat(link.c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // Covers both replacements: neither wrote through its link.
  EXPECT_EQ("kept", contentOf(outside));
}

TEST_F(FilesTest, ReplaceFileRenameFailureRemovesTheTemporaryFile) {
  const std::string target = path("dir");
  ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
  put(target + "/inside", "kept", 0600);
  Result<void> replaced = replaceFile(target, "new");
  ASSERT_FALSE(replaced);
  // By the time the rename is refused the temporary file is fully written, so its absence below
  // shows the clean-up on this late failure.
  EXPECT_EQ("rename " + target + ".tmp " + target + ": Is a directory", replaced.error());
  EXPECT_FALSE(exists(target + ".tmp"));
  EXPECT_EQ("kept", contentOf(target + "/inside"));
}

}  // namespace
}  // namespace korvane

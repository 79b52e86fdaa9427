/*
 * Runs firstExistingFile over ordered candidate lists made of real files and symbolic links in a
 * scratch directory.
 */
#include "service/http_fetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support.h"

namespace korvane {
namespace {

using namespace testing_support;

TEST(FirstExistingFile, TakesTheFirstRegularFileInOrder) {
  ScratchDir dir;
  writeText(dir / "second.crt", "b");
  writeText(dir / "third.crt", "c");
  ASSERT_EQ(::symlink((dir / "third.crt").c_str(), (dir / "link.crt").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling.crt").c_str()), 0);
  std::string missing = dir / "missing.crt", directory = dir.path, second = dir / "second.crt",
              link = dir / "link.crt", dangling = dir / "dangling.crt";

  // The first three are passed over: nothing there, not a regular file, a link without a target.
  // second.crt then wins over the later link.
  const char* const skipping[] = {missing.c_str(), directory.c_str(), dangling.c_str(),
                                  second.c_str(), link.c_str()};
  EXPECT_EQ(firstExistingFile(skipping), second);
  // A link to a regular file counts, and its own path comes back, not third.crt's.
  const char* const linked[] = {missing.c_str(), link.c_str(), second.c_str()};
  EXPECT_EQ(firstExistingFile(linked), link);
  const char* const none[] = {missing.c_str(), directory.c_str()};
  EXPECT_EQ(firstExistingFile(none), "");
}

}  // namespace
}  // namespace korvane

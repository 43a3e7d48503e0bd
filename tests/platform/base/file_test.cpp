/*
 * Checks that reading a file gives either its whole content or an error naming the path, never a
 * shortened text. Each test works in a temporary directory of its own.
 */
#include "platform/base/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace platform {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  velmora::testing::TempDir tmp_{"velmora-file"};
  // Initialised from `tmp_`, so it must stay declared after it.
  const std::string dir_ = tmp_.path();
};

TEST_F(ReadFileTest, ReadsUpToTheBoundAndNoFurther) {
  const std::string path = dir_ + "/ten";
  // The unnamed stream closes at the end of the statement, so the bytes are written before the
  // first read.
  std::ofstream(path) << std::string(10, 'x');
  struct Case {
    std::size_t max_bytes;
    bool ok;
  };
  // The bound is inclusive: ten bytes pass at 10 and fail at 9.
  for (const Case& c : {Case{kNoSizeLimit, true}, Case{10, true}, Case{9, false}, Case{0, false}}) {
    auto text = ReadFile(path, c.max_bytes);
    ASSERT_EQ(text.ok(), c.ok) << c.max_bytes;
    if (c.ok) {
      EXPECT_EQ(*text, std::string(10, 'x'));
    } else {
      EXPECT_EQ(text.error().message(),
                path + " is larger than " + std::to_string(c.max_bytes) + " bytes");
    }
  }
  std::ofstream(dir_ + "/empty");
  // Zero is a real bound, which an empty file meets.
  auto empty = ReadFile(dir_ + "/empty", 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST_F(ReadFileTest, ErrorsNameThePath) {
  auto missing = ReadFile(dir_ + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/missing: No such file or directory");
  // A directory opens but cannot be read, hence "read" in the message instead of "open".
  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "read " + dir_ + ": Is a directory");
  // A device that never ends costs no more than the bound.
  auto endless = ReadFile("/dev/zero", 1000);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().message(), "/dev/zero is larger than 1000 bytes");
}

}  // namespace
}  // namespace platform

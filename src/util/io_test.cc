/*
 * Exercises the write and read loops on real pipes and on files in a temporary directory,
 * including inputs too large for one call and failures at each step.
 */
#include "util/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tf {
namespace {

TEST(WriteAllTest, WritesEverythingThroughAPipe) {
  // More than a pipe holds, so the writer must wait for the reader and
  // finish writes the kernel cuts short.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string bytes(1 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 4096-byte reads, so a lost or
  // repeated block would show in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i % 251);
  }
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  // The write end has to be closed before the join: the reader's loop ends only when read returns
  // 0, which needs every write end closed.
  EXPECT_TRUE(WriteAll(fds[1], bytes));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, bytes);
}

TEST(WriteAllTest, FailsOnABadDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(WriteAll(fds[1], "x"));
  EXPECT_TRUE(WriteAll(fds[1], ""));  // nothing to write, nothing tried
}

TEST(ReadWholeFileTest, ReadsOrTellsWhichStepFailed) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "io_test.XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  const std::string file = dir + "/f";
  const std::string text(40000, 'x');  // more than one read
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // it is read.
  std::ofstream(file) << text << "end";

  auto read = ReadWholeFile(file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, text + "end");

  struct Case {
    std::string path;
    bool opening;
    int err;
  };
  // A directory can be opened read-only, so that case fails at the read.
  const Case cases[] = {
      {dir + "/missing", true, ENOENT},
      {dir, false, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadWholeFile(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().opening, c.opening);
    EXPECT_EQ(got.error().err, c.err);
  }
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tf

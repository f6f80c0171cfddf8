// The guest console file stays within its bound: the newest output in console, the one before in
// console.old.
#include "devkit/console.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/programs.h"

namespace devkit {
namespace {

// Feeds a ConsoleLog three times its limit through a socket pair, then checks what the two files
// hold. The inner block ends the log's life, and with it the descriptor it took over, before the
// files are read back.
TEST(ConsoleLog, KeepsTheNewestOutputWithinTwiceItsBound) {
  char dir[] = "/tmp/console-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/console";
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  {
    ConsoleLog console(pair[0], path);
    const std::string line(1000, 'x');
    size_t written = 0;
    for (int i = 0; written < 3 * kConsoleFileLimit; ++i) {
      std::string chunk = std::to_string(i) + line + "\n";
      ASSERT_EQ(::write(pair[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
      written += chunk.size();
      // Draining after each write keeps the socket buffer from filling, which would block this
      // single thread in write.
      ASSERT_TRUE(console.Drain());
    }
    ASSERT_EQ(::write(pair[1], "last\n", 5), 5);
    ::close(pair[1]);
    EXPECT_FALSE(console.Drain());  // the other end closed
  }
  std::string current = testsupport::ReadFile(path).value_or("");
  std::string old = testsupport::ReadFile(path + ".old").value_or("");
  EXPECT_LE(current.size(), kConsoleFileLimit);
  EXPECT_LE(old.size(), kConsoleFileLimit);
  // Chunks are about 1 KB, so a file is nearly full when it is renamed to console.old.
  EXPECT_GT(old.size(), kConsoleFileLimit / 2);
  EXPECT_EQ(current.substr(current.size() - 5), "last\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace devkit

// Both agents under a short churn: after every round of records created and deleted, the open
// file descriptors and the threads are exactly those after the first round. RSS is printed, not
// judged: what the allocator keeps between rounds varies with the build and the machine.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/churn/churn.h"
#include "types/testing/loghooks.h"

namespace {

void expectBackToFirstRound(const char* agent, const churn::ChurnFigures& figures) {
  const std::vector<churn::ProcessFigures>& rounds = figures.rounds;
  ASSERT_FALSE(rounds.empty());
  const churn::ProcessFigures& start = figures.atStart;
  std::printf("%s at start: RSS %ld KiB (anonymous %ld KiB), %d fds, %d threads\n", agent, start.rssKb, start.anonKb,
              start.fds, start.threads);
  const churn::ProcessFigures& first = rounds.front();
  for (size_t r = 0; r < rounds.size(); ++r) {
    const churn::ProcessFigures& f = rounds[r];
    std::printf("%s round %zu: RSS %ld KiB (peak %ld KiB, anonymous %ld KiB), %d fds, %d threads\n", agent, r + 1,
                f.rssKb, f.hwmKb, f.anonKb, f.fds, f.threads);
    EXPECT_EQ(f.fds, first.fds) << agent << " round " << r + 1;
    EXPECT_EQ(f.threads, first.threads) << agent << " round " << r + 1;
  }
}

churn::Options shortChurn(const char* binary, const char* logName) {
  std::filesystem::create_directories(CHURN_LOG_DIR);
  // The scripted siblings' and the driver's own watchers log too: into a file of their own.
  static const int driverLog =
      ::open(CHURN_LOG_DIR "/driver.log", O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  if (driverLog >= 0) types::log::SetOutputFd(driverLog);
  churn::Options o;
  o.binary = binary;
  o.records = 100;
  o.rounds = 3;
  o.logPath = std::string(CHURN_LOG_DIR) + "/" + logName;
  return o;
}

TEST(Churn, AppstewardHoldsNoMoreFilesOrThreadsAfterEachRound) {
  types::Result<churn::ChurnFigures> figures = churn::ChurnAppsteward(shortChurn(APPSTEWARD_BINARY, "appsteward.log"));
  ASSERT_TRUE(figures.ok()) << figures.error().text;
  expectBackToFirstRound("appsteward", *figures);
}

TEST(Churn, KeymintHoldsNoMoreFilesOrThreadsAfterEachRound) {
  types::Result<churn::ChurnFigures> figures = churn::ChurnKeymint(shortChurn(KEYMINT_BINARY, "keymint.log"));
  ASSERT_TRUE(figures.ok()) << figures.error().text;
  expectBackToFirstRound("keymint", *figures);
}

}  // namespace

// Churn benchmark: appsteward with 1,000 instances created (to Activated, scripted siblings that
// answer at once) and deleted, ten rounds; keymint with 1,000 EIDs allocated, moved to a new
// version, a quarter adopted again, and deleted, ten rounds. After each round, once nothing is
// left and the agent is quiet: its RSS (VmRSS, VmHWM), open file descriptors and threads.
// Targets: RSS after every round within 10% of the figure after the first; fds and threads
// exactly back to theirs. Runs in a private mount namespace of its own.
//
//   churn_bench [--instances N] [--eids N] [--rounds N] [--log-dir DIR]
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/churn/churn.h"
#include "tests/support/sandbox.h"
#include "types/log.h"

namespace {

struct Settings {
  size_t instances = 1000;
  size_t eids = 1000;
  int rounds = 10;
  std::string logDir;  // empty: the agents' output is discarded
};

bool parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--instances") {
      s.instances = std::strtoul(v, nullptr, 10);
    } else if (a == "--eids") {
      s.eids = std::strtoul(v, nullptr, 10);
    } else if (a == "--rounds") {
      s.rounds = std::atoi(v);
    } else if (a == "--log-dir") {
      s.logDir = v;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && s.instances > 0 && s.eids > 0 && s.rounds > 0;
}

// Prints the rounds, their rows for the summary table and whether the targets are met.
void report(const std::string& agent, size_t records, const churn::ChurnFigures& figures) {
  const std::vector<churn::ProcessFigures>& rounds = figures.rounds;
  const churn::ProcessFigures& first = rounds.front();
  std::printf("%s, %zu records per round\n", agent.c_str(), records);
  std::printf("%6s %10s %10s %8s %5s %8s\n", "round", "VmRSS KiB", "VmHWM KiB", "RSS/1st", "fds", "threads");
  const churn::ProcessFigures& start = figures.atStart;
  std::printf("%6s %10ld %10ld %8.3f %5d %8d\n", "start", start.rssKb, start.hwmKb,
              static_cast<double>(start.rssKb) / static_cast<double>(first.rssKb), start.fds, start.threads);
  long worstRss = first.rssKb;
  bool fdsBack = true, threadsBack = true;
  for (size_t r = 0; r < rounds.size(); ++r) {
    const churn::ProcessFigures& f = rounds[r];
    std::printf("%6zu %10ld %10ld %8.3f %5d %8d\n", r + 1, f.rssKb, f.hwmKb,
                static_cast<double>(f.rssKb) / static_cast<double>(first.rssKb), f.fds, f.threads);
    worstRss = std::max(worstRss, f.rssKb);
    fdsBack = fdsBack && f.fds == first.fds;
    threadsBack = threadsBack && f.threads == first.threads;
  }
  const churn::ProcessFigures& last = rounds.back();
  const double rssRatio = static_cast<double>(worstRss) / static_cast<double>(first.rssKb);
  char figure[96], baseline[96];
  const std::string name = agent + " churn " + std::to_string(records) + " x " + std::to_string(rounds.size());

  std::snprintf(figure, sizeof figure, "max %ld KiB over rounds", worstRss);
  std::snprintf(baseline, sizeof baseline, "round 1 %ld KiB", first.rssKb);
  std::printf("@table\t%s, RSS after a round\t%s\t%s\t%.3f\t<= 1.10\n", name.c_str(), figure, baseline, rssRatio);
  std::snprintf(figure, sizeof figure, "%d after the last round", last.fds);
  std::snprintf(baseline, sizeof baseline, "round 1 %d", first.fds);
  std::printf("@table\t%s, open fds\t%s\t%s\t%.3f\t= 1 every round\n", name.c_str(), figure, baseline,
              static_cast<double>(last.fds) / first.fds);
  std::snprintf(figure, sizeof figure, "%d after the last round", last.threads);
  std::snprintf(baseline, sizeof baseline, "round 1 %d", first.threads);
  std::printf("@table\t%s, threads\t%s\t%s\t%.3f\t= 1 every round\n", name.c_str(), figure, baseline,
              static_cast<double>(last.threads) / first.threads);

  const bool met = rssRatio <= 1.10 && fdsBack && threadsBack;
  std::printf("%s: RSS worst %.3f of round 1, fds %s, threads %s: %s\n\n", agent.c_str(), rssRatio,
              fdsBack ? "back every round" : "NOT back", threadsBack ? "back every round" : "NOT back",
              met ? "targets met" : "TARGET MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, s)) {
    std::fprintf(stderr, "usage: %s [--instances N] [--eids N] [--rounds N] [--log-dir DIR]\n", argv[0]);
    return 2;
  }
  std::string why;
  if (!testsupport::EnterPrivateNamespace(&why)) {
    std::fprintf(stderr, "cannot enter a private mount namespace: %s\n", why.c_str());
    return 1;
  }
  // The scripted siblings' and the driver's own watchers log too.
  const std::string driverLog = s.logDir.empty() ? "/dev/null" : s.logDir + "/driver.log";
  types::log::SetOutputFd(::open(driverLog.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0600));
  auto options = [&](const char* binary, size_t records, const char* log) {
    churn::Options o;
    o.binary = binary;
    o.records = records;
    o.rounds = s.rounds;
    if (!s.logDir.empty()) o.logPath = s.logDir + "/" + log;
    return o;
  };

  types::Result<churn::ChurnFigures> steward =
      churn::ChurnAppsteward(options(APPSTEWARD_BINARY, s.instances, "appsteward.log"));
  if (!steward) {
    std::fprintf(stderr, "%s\n", steward.error().text.c_str());
    return 1;
  }
  report("appsteward", s.instances, *steward);

  types::Result<churn::ChurnFigures> mint =
      churn::ChurnKeymint(options(KEYMINT_BINARY, s.eids, "keymint.log"));
  if (!mint) {
    std::fprintf(stderr, "%s\n", mint.error().text.c_str());
    return 1;
  }
  report("keymint", s.eids, *mint);
  return 0;  // a missed target is a finding to report, not a failed run
}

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
#include "types/testing/loghooks.h"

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

// One row of the summary table that scripts/bench prints at the end.
void row(const std::string& workload, const std::string& figure, const std::string& baseline, double ratio,
         const char* target) {
  std::printf("@table\t%s\t%s\t%s\t%.3f\t%s\n", workload.c_str(), figure.c_str(), baseline.c_str(), ratio, target);
}

// A count over the rounds: "19 every round" or its range, and the ratio of the value farthest
// from the figure after the first round to that figure.
struct CountOverRounds {
  std::string text;
  double ratio;
  bool steady;  // the same after every round
};

CountOverRounds countOverRounds(const std::vector<churn::ProcessFigures>& rounds, int churn::ProcessFigures::*count) {
  const int first = rounds.front().*count;
  int low = first, high = first;
  for (const churn::ProcessFigures& f : rounds) {
    low = std::min(low, f.*count);
    high = std::max(high, f.*count);
  }
  const int farthest = high - first >= first - low ? high : low;
  std::string text = low == high ? std::to_string(first) + " every round"
                                 : std::to_string(low) + " to " + std::to_string(high) + " over rounds";
  return {text, static_cast<double>(farthest) / first, low == high};
}

// Prints the rounds, their rows for the summary table and whether the targets are met.
void report(const std::string& agent, size_t records, const churn::ChurnFigures& figures) {
  const std::vector<churn::ProcessFigures>& rounds = figures.rounds;
  const churn::ProcessFigures& first = rounds.front();
  auto toFirst = [&](long kb) { return static_cast<double>(kb) / static_cast<double>(first.rssKb); };
  std::printf("%s, %zu records per round\n", agent.c_str(), records);
  std::printf("%6s %10s %10s %8s %12s %5s %8s\n", "round", "VmRSS KiB", "VmHWM KiB", "RSS/1st", "RssAnon KiB", "fds",
              "threads");
  const churn::ProcessFigures& start = figures.atStart;
  std::printf("%6s %10ld %10ld %8.3f %12ld %5d %8d\n", "start", start.rssKb, start.hwmKb, toFirst(start.rssKb),
              start.anonKb, start.fds, start.threads);
  long worstRss = first.rssKb;
  for (size_t r = 0; r < rounds.size(); ++r) {
    const churn::ProcessFigures& f = rounds[r];
    std::printf("%6zu %10ld %10ld %8.3f %12ld %5d %8d\n", r + 1, f.rssKb, f.hwmKb, toFirst(f.rssKb), f.anonKb, f.fds,
                f.threads);
    worstRss = std::max(worstRss, f.rssKb);
  }
  const CountOverRounds fds = countOverRounds(rounds, &churn::ProcessFigures::fds);
  const CountOverRounds threads = countOverRounds(rounds, &churn::ProcessFigures::threads);

  const std::string name = agent + " churn " + std::to_string(records) + " x " + std::to_string(rounds.size());
  const std::string firstRound = "round 1 ";
  row(name + ", RSS after a round", "max " + std::to_string(worstRss) + " KiB over rounds",
      firstRound + std::to_string(first.rssKb) + " KiB", toFirst(worstRss), "<= 1.10");
  row(name + ", open fds", fds.text, firstRound + std::to_string(first.fds), fds.ratio, "= 1 every round");
  row(name + ", threads", threads.text, firstRound + std::to_string(first.threads), threads.ratio, "= 1 every round");

  const bool met = toFirst(worstRss) <= 1.10 && fds.steady && threads.steady;
  std::printf("%s: RSS worst %.3f of round 1, fds %s, threads %s: %s\n\n", agent.c_str(), toFirst(worstRss),
              fds.steady ? "back every round" : "NOT back", threads.steady ? "back every round" : "NOT back",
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

  types::Result<churn::ChurnFigures> mint = churn::ChurnKeymint(options(KEYMINT_BINARY, s.eids, "keymint.log"));
  if (!mint) {
    std::fprintf(stderr, "%s\n", mint.error().text.c_str());
    return 1;
  }
  report("keymint", s.eids, *mint);
  return 0;  // a missed target is a finding to report, not a failed run
}

// Runs one agent's churn under a leak checker: `churn_leakcheck AGENT BINARY WRAPPER [RECORDS [ROUNDS]]`,
// AGENT being keymint or appsteward, WRAPPER the checker's command line (for instance
// "valgrind --leak-check=full --log-file=/tmp/vg.txt"). The checker writes its report when the
// agent is stopped with SIGTERM at the end. Prints the figures after each round; exit status 1
// when the churn itself fails. Runs in a private mount namespace of its own.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/churn/churn.h"
#include "tests/support/sandbox.h"
#include "types/testing/loghooks.h"

int main(int argc, char** argv) {
  if (argc < 4 || (std::string(argv[1]) != "keymint" && std::string(argv[1]) != "appsteward")) {
    std::fprintf(stderr, "usage: %s keymint|appsteward BINARY WRAPPER [RECORDS [ROUNDS]]\n", argv[0]);
    return 2;
  }
  std::string why;
  if (!testsupport::EnterPrivateNamespace(&why)) {
    std::fprintf(stderr, "cannot enter a private mount namespace: %s\n", why.c_str());
    return 1;
  }
  types::log::SetOutputFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));  // the driver's own watchers
  const std::string agent = argv[1];
  churn::Options o;
  o.binary = argv[2];
  o.wrapper = argv[3];
  o.records = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 300;
  o.rounds = argc > 5 ? std::atoi(argv[5]) : 2;
  types::Result<churn::ChurnFigures> figures = agent == "keymint" ? churn::ChurnKeymint(o) : churn::ChurnAppsteward(o);
  if (!figures) {
    std::fprintf(stderr, "%s\n", figures.error().text.c_str());
    return 1;
  }
  for (size_t r = 0; r < figures->rounds.size(); ++r) {
    const churn::ProcessFigures& f = figures->rounds[r];
    std::printf("%s under the checker, round %zu: %zu records, RSS %ld KiB, %d fds, %d threads\n", agent.c_str(), r + 1,
                o.records, f.rssKb, f.fds, f.threads);
  }
  return 0;
}

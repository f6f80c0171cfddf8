// The event loop: uniform random service among ready sources (a chi-square bound over many
// picks), readiness by descriptor, no change produced before the last was taken, timeouts.
#include "watch/eventloop.h"
#include "watch/serveloop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace watch {
namespace {

using namespace std::chrono_literals;

// Changes to entries "1", "2", ... whenever `ready`; counts what it produced.
class CountingSource final : public LineSource {
 public:
  explicit CountingSource(bool ready = true) : ready_(ready) {}
  int fd() const override { return -1; }
  size_t produced() const { return produced_; }

 protected:
  std::optional<Change> produce(bool) override {
    if (!ready_) return std::nullopt;
    return Change{ChangeOp::kModified, std::to_string(++produced_)};
  }

 private:
  bool ready_;
  size_t produced_ = 0;
};

// Pearson's statistic of `counts` against equal shares.
double chiSquare(const std::vector<size_t>& counts) {
  double total = 0;
  for (size_t c : counts) total += static_cast<double>(c);
  const double expected = total / static_cast<double>(counts.size());
  double sum = 0;
  for (size_t c : counts) sum += (static_cast<double>(c) - expected) * (static_cast<double>(c) - expected) / expected;
  return sum;
}

// Critical values at p = 0.001 for 1 to 5 degrees of freedom: a fair loop exceeds one of them
// once in a thousand seeds.
constexpr std::array<double, 6> kChiSquareCritical = {0, 10.83, 13.82, 16.27, 18.47, 20.52};
constexpr size_t kPicks = 60000;

TEST(EventLoopTest, ServesReadySourcesUniformlyAndNeverOneWithoutALine) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::vector<std::unique_ptr<CountingSource>> sources;
    for (int i = 0; i < 5; ++i) sources.push_back(std::make_unique<CountingSource>());
    CountingSource idle(false);
    EventLoop loop(seed);
    loop.Add(idle, 99);
    for (size_t i = 0; i < sources.size(); ++i) loop.Add(*sources[i], i);
    std::vector<size_t> counts(sources.size(), 0);
    for (size_t n = 0; n < kPicks; ++n) {
      std::optional<EventLoop::Taken> t = loop.Next(0ms);
      ASSERT_TRUE(t.has_value());
      ASSERT_LT(t->id, sources.size()) << "a source without a change was served";
      ++counts[t->id];
      ASSERT_EQ(t->change.name, std::to_string(counts[t->id])) << "changes of one source out of order";
    }
    EXPECT_LT(chiSquare(counts), kChiSquareCritical[sources.size() - 1]);
    for (size_t i = 0; i < sources.size(); ++i) {
      // At most the one change on offer was produced beyond those taken.
      EXPECT_LE(sources[i]->produced() - counts[i], 1u) << "source " << i;
    }
  }
}

// A descriptor that stays readable makes its source as ready as one that always has a change.
TEST(EventLoopTest, ASourceReadyByItsDescriptorGetsAnEqualShare) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "x", 1), 1);  // never read: readable throughout
  ReadableSource piped(ends[0]);
  CountingSource a, b;
  EventLoop loop(7);
  loop.Add(piped, 0);
  loop.Add(a, 1);
  loop.Add(b, 2);
  std::vector<size_t> counts(3, 0);
  for (size_t n = 0; n < kPicks; ++n) {
    std::optional<EventLoop::Taken> t = loop.Next(0ms);
    ASSERT_TRUE(t.has_value());
    ++counts[t->id];
    if (t->id == 0) {
      ASSERT_EQ(t->change.op, ChangeOp::kReadable);
    }
  }
  EXPECT_LT(chiSquare(counts), kChiSquareCritical[2]);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(EventLoopTest, ADescriptorSourceIsServedOnlyWhileReadable) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ReadableSource piped(ends[0]);
  EventLoop loop;
  loop.Add(piped, 5);
  EXPECT_EQ(loop.Next(20ms), std::nullopt);
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  std::optional<EventLoop::Taken> t = loop.Next(10s);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->id, 5u);
  EXPECT_EQ(t->change.op, ChangeOp::kReadable);
  char c;
  ASSERT_EQ(::read(ends[0], &c, 1), 1);  // what the handler does
  EXPECT_EQ(loop.Next(20ms), std::nullopt);
  ::close(ends[0]);
  ::close(ends[1]);
}

// The serve loop hands each change to its source's handler and stops when asked; a handler may
// add an input, whose changes are served from then on, while the loop is serving it.
TEST(ServeLoopTest, HandlersGetTheirSourcesChangesAndMayAddInputs) {
  CountingSource first, second, later;
  ServeLoop loop(11);
  std::vector<std::string> served;
  bool added = false;
  loop.Add(first, [&](const Change& c) {
    served.push_back("first " + c.name);
    if (added) return;
    added = true;
    // Enough inputs that the table of handlers grows while this one runs.
    for (int i = 0; i < 64; ++i) loop.Add(later, [&](const Change& l) { served.push_back("later " + l.name); });
  });
  loop.Add(second, [&](const Change& c) { served.push_back("second " + c.name); });
  ASSERT_TRUE(loop.ServeUntil([&] { return served.size() == 400; }));
  auto count = [&](const std::string& prefix) {
    return std::count_if(served.begin(), served.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  };
  EXPECT_GT(count("first "), 0);
  EXPECT_GT(count("second "), 0);
  EXPECT_GT(count("later "), 0);

  loop.Stop();
  EXPECT_FALSE(loop.ServeUntil([] { return false; }));
}

}  // namespace
}  // namespace watch

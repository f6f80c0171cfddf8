// Rendezvous queues: no buffer, no loss or reordering, random service of ready queues, and
// senders and receivers that can always be released.
#include "watch/queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace watch {
namespace {

using namespace std::chrono_literals;

TEST(LineQueueTest, SendWaitsUntilTheLineIsTaken) {
  QueueHub hub;
  LineQueue q(hub);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send("M a.json"));
    returned = true;
  });
  // Far longer than the sender's spin of 50 microseconds, so the sender has normally gone to sleep
  // and the Receive below has to wake it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "the queue must hold no line: Send returned before any receiver";
  EXPECT_EQ(q.Receive(), "M a.json");
  sender.join();
  EXPECT_TRUE(returned);
}

// Send returns after its line is taken, so this sender has at most one offer in the queue, and the
// order follows from that. The tight loops on both sides mostly exercise the spinning path.
TEST(LineQueueTest, LinesOfOneSenderArriveAllAndInOrder) {
  QueueHub hub;
  LineQueue q(hub);
  constexpr int kLines = 2000;
  std::thread sender([&] {
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE(q.Send("M " + std::to_string(i)));
  });
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(q.Receive(), "M " + std::to_string(i));
  sender.join();
}

TEST(LineQueueTest, ReceiveForGivesUpWithoutLosingALaterLine) {
  QueueHub hub;
  LineQueue q(hub);
  EXPECT_EQ(q.ReceiveFor(20ms), std::nullopt);
  std::thread sender([&] { EXPECT_TRUE(q.Send("R done")); });
  // The long timeout is a bound for a failing run; normally the line arrives at once, whether the
  // sender offered it before or after this call.
  EXPECT_EQ(q.ReceiveFor(10s), "R done");
  sender.join();
}

TEST(QueueHubTest, ReceiveAnyServesEveryReadyQueueAndNamesIt) {
  QueueHub hub;
  // A LineQueue can be neither copied nor moved, so the elements are built in place from the
  // temporaries.
  std::array<LineQueue, 3> queues{LineQueue(hub), LineQueue(hub), LineQueue(hub)};
  std::vector<LineQueue*> all{&queues[0], &queues[1], &queues[2]};
  constexpr int kPerQueue = 100;
  std::vector<std::thread> senders;
  for (size_t i = 0; i < queues.size(); ++i) {
    senders.emplace_back([&, i] {
      for (int n = 0; n < kPerQueue; ++n) ASSERT_TRUE(queues[i].Send(std::to_string(i) + " " + std::to_string(n)));
    });
  }
  // A slow receiver finds every queue ready each time: each must get a fair share of the
  // first half of the lines (a receiver that preferred one queue would serve it alone).
  std::array<int, 3> next{};
  std::array<int, 3> servedEarly{};
  for (int taken = 0; taken < 3 * kPerQueue; ++taken) {
    // The pause gives all three senders time to offer their next line, so the pick is a real
    // choice among three. It covers the first 150 lines, before a queue is likely to run dry.
    if (taken < 3 * kPerQueue / 2) std::this_thread::sleep_for(1ms);
    std::optional<QueueHub::Taken> t = hub.ReceiveAny(all);
    ASSERT_TRUE(t.has_value());
    ASSERT_LT(t->index, queues.size());
    ASSERT_EQ(t->line, std::to_string(t->index) + " " + std::to_string(next[t->index]));
    ++next[t->index];
    if (taken < 3 * kPerQueue / 2) ++servedEarly[t->index];
  }
  for (auto& s : senders) s.join();
  // Of 150 early lines a fair pick gives each queue about 50, with a standard deviation near 6.
  // Requiring more than 20 leaves ample room for chance, yet fails if a queue is passed over.
  for (int early : servedEarly) EXPECT_GT(early, kPerQueue / 5) << "a ready queue was starved";
}

TEST(QueueHubTest, CloseReleasesWaitingSendersAndReceivers) {
  QueueHub hub;
  LineQueue sending(hub);
  LineQueue receiving(hub);
  std::thread sender([&] { EXPECT_FALSE(sending.Send("M a.json")); });
  std::thread receiver([&] { EXPECT_EQ(receiving.Receive(), std::nullopt); });
  // Lets both threads reach their wait. Should one be late, it finds the hub closed and fails at
  // once, so the expectations hold either way.
  std::this_thread::sleep_for(20ms);
  hub.Close();
  sender.join();
  receiver.join();
  EXPECT_FALSE(sending.Send("M b.json"));
  EXPECT_EQ(sending.Receive(), std::nullopt);
}

TEST(LineQueueTest, StoppedSenderGivesUpAndItsLineIsNeverDelivered) {
  QueueHub hub;
  LineQueue q(hub);
  std::atomic<bool> stop{false};
  std::thread sender([&] { EXPECT_FALSE(q.Send("M withdrawn.json", stop)); });
  std::this_thread::sleep_for(20ms);
  // Set before WakeSenders: a sender woken first would still read false and go back to sleep.
  stop = true;
  q.WakeSenders();
  sender.join();
  // With `stop` already set, Send returns before it offers the line, so no receiver is needed
  // here.
  EXPECT_FALSE(q.Send("M late.json", stop));

  std::thread other([&] { EXPECT_TRUE(q.Send("M kept.json")); });
  EXPECT_EQ(q.Receive(), "M kept.json");
  other.join();
}

TEST(LineQueueTest, StoppingOneSleepingSenderLeavesTheOthersAsleepAndTheirLinesKept) {
  QueueHub hub;
  LineQueue first(hub);
  LineQueue second(hub);
  std::atomic<bool> stop{false};
  std::thread stopped([&] { EXPECT_FALSE(first.Send("M withdrawn.json", stop)); });
  std::thread kept([&] { EXPECT_TRUE(second.Send("M kept.json")); });
  std::this_thread::sleep_for(20ms);  // both are asleep by now
  stop = true;
  // The nudge reaches all sleepers of the hub, not just those of `first`. The sender on `second`
  // has no stop flag, so it looks again, finds its line not taken and sleeps once more with its
  // offer still queued.
  first.WakeSenders();
  stopped.join();
  std::vector<LineQueue*> both{&first, &second};
  std::optional<QueueHub::Taken> t = hub.ReceiveAny(both);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->index, 1u);
  EXPECT_EQ(t->line, "M kept.json");
  kept.join();
}

// Many senders, some of them stopped while they wait, and a receiver that is sometimes slow
// enough for them to fall asleep: every line not withdrawn arrives exactly once, in order per
// sender, and every withdrawn one never does.
TEST(QueueHubTest, SleepingAndSpinningSendersLoseNoLineAndDeliverNoWithdrawnOne) {
  QueueHub hub;
  constexpr int kSenders = 6, kLines = 300;
  std::vector<std::unique_ptr<LineQueue>> queues;
  std::vector<LineQueue*> all;
  for (int i = 0; i < kSenders; ++i) {
    queues.push_back(std::make_unique<LineQueue>(hub));
    all.push_back(queues.back().get());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> withdrawn{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      for (int n = 0; n < kLines; ++n) {
        bool stoppable = i % 2 == 1;
        bool sent = stoppable ? queues[i]->Send(std::to_string(n), stop) : queues[i]->Send(std::to_string(n));
        if (!sent) {
          ASSERT_TRUE(stoppable);
          withdrawn += kLines - n;
          return;
        }
      }
    });
  }
  std::vector<int> next(kSenders, 0);
  int received = 0;
  for (;;) {
    // At 900 of the 1800 lines, the senders with odd numbers are stopped while the others carry
    // on.
    if (received == kSenders * kLines / 2 && !stop) {
      stop = true;
      for (int i = 1; i < kSenders; i += 2) queues[i]->WakeSenders();
    }
    if (received % 97 == 0) std::this_thread::sleep_for(2ms);
    // How many lines will be withdrawn is not known beforehand, so the loop ends when 500 ms pass
    // without one.
    std::optional<QueueHub::Taken> t = hub.ReceiveAnyFor(all, 500ms);
    if (!t) break;
    // A lost, repeated or reordered line would break the count kept for its sender. A withdrawn
    // line leaves no gap, as its sender stops there.
    ASSERT_EQ(t->line, std::to_string(next[t->index])) << "sender " << t->index;
    ++next[t->index];
    ++received;
  }
  for (auto& s : senders) s.join();
  for (int i = 0; i < kSenders; i += 2) EXPECT_EQ(next[i], kLines) << "sender " << i;
  // Read after the joins, when `withdrawn` is final. A line both withdrawn and delivered would
  // push the sum above 1800, a lost one below it.
  EXPECT_EQ(received + withdrawn, kSenders * kLines);
}

}  // namespace
}  // namespace watch

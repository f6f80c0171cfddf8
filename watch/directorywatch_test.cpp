// Directory watchers on real temporary directories, served by an event loop: the initial scan
// and deletion pass, the lines that kernel events give, the watched directory going away, lost
// events, lines produced only once the last was taken, and stopping the loop.
#include "watch/directorywatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "types/recordfile.h"
#include "types/testing/loghooks.h"
#include "watch/testing/overflow.h"
#include "watch/testing/testlog.h"

namespace watch {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using testing::WriteInPlace;
using Lines = std::vector<std::string>;

void touch(const std::string& path) { WriteInPlace(path, ""); }

class WatcherTest : public ::testing::Test {
 protected:
  // Declared in this order so that the loop (last) is gone before its source and the log.
  LogCapture log;
  TempDir tmp;
  std::string config = tmp.Subdir("config");
  std::string status = tmp.Subdir("status");
  std::unique_ptr<LineSource> source;
  std::unique_ptr<EventLoop> loop;

  void Start(std::unique_ptr<LineSource> watch) {
    loop.reset();
    source = std::move(watch);
    loop = std::make_unique<EventLoop>();
    loop->Add(*source, 0);
  }
  void StartConfig() { Start(WatchConfigStatus(config, status)); }
  void Stop() {
    loop.reset();
    source.reset();
  }

  std::string Next(std::chrono::milliseconds timeout = 10s) {
    std::optional<EventLoop::Taken> taken = loop->Next(timeout);
    return taken ? ChangeText(taken->change) : "<no line>";
  }

  // Every line up to and including "R done".
  Lines UntilDone() {
    Lines lines;
    do {
      lines.push_back(Next());
    } while (lines.back() != "R done" && lines.back() != "<no line>");
    return lines;
  }

  // Creates a marker file in the watched directory and gives the lines that came before its own.
  Lines UntilSentinel(const std::string& dir) {
    std::string name = "zz-sentinel-" + std::to_string(++sentinels_);
    touch(dir + "/" + name);
    Lines lines;
    for (std::string line = Next(); line != "M " + name; line = Next()) {
      if (line == "<no line>") {
        ADD_FAILURE() << "no line for the sentinel " << name;
        break;
      }
      lines.push_back(line);
    }
    return lines;
  }

  void ExpectSilence(std::chrono::milliseconds wait = 300ms) { EXPECT_EQ(Next(wait), "<no line>"); }

 private:
  int sentinels_ = 0;
};

TEST_F(WatcherTest, InitialScanInByteOrderThenDeletionPassThenDone) {
  for (const char* name : {"b.json", "a.json", "both.json"}) touch(config + "/" + name);
  ASSERT_EQ(::mkdir((config + "/sub").c_str(), 0700), 0);
  for (const char* name : {"x.json", "restarted", "both.json"}) touch(status + "/" + name);
  StartConfig();
  EXPECT_EQ(UntilDone(), (Lines{"M a.json", "M b.json", "M both.json", "M sub", "D restarted", "D x.json", "R done"}));
  EXPECT_TRUE(log.HasLine("watchConfigStatus readdir modified a.json"));
  EXPECT_TRUE(log.HasLine("Initial ReadDir done for " + config));
  EXPECT_TRUE(log.HasLine("Initial delete restarted"));
  EXPECT_FALSE(log.HasLine("Initial delete both.json"));
  EXPECT_TRUE(log.HasLine("Initial deletes done for " + status));
}

TEST_F(WatcherTest, EmptyDirectoriesGiveOnlyDone) {
  StartConfig();
  EXPECT_EQ(Next(), "R done");
  ExpectSilence();
}

TEST_F(WatcherTest, WatchStatusScansWithoutDeletionPass) {
  touch(status + "/b.json");
  touch(status + "/a.json");
  touch(config + "/ignored.json");
  Start(WatchStatus(status));
  EXPECT_EQ(UntilDone(), (Lines{"M a.json", "M b.json", "R done"}));
  EXPECT_TRUE(log.HasLine("WatchStatus initial modified a.json"));
  EXPECT_TRUE(log.HasLine("Initial ReadDir done for " + status));
  EXPECT_FALSE(log.Text().find("Initial delete") != std::string::npos);

  touch(status + "/c.json");
  EXPECT_EQ(Next(), "M c.json");
  EXPECT_TRUE(log.HasLine("WatchStatus event: \"" + status + "/c.json\": CREATE"));
}

struct EventCase {
  const char* name;
  std::function<void(const std::string& dir, const std::string& outside)> setup;  // before the watcher starts
  std::function<void(const std::string& dir, const std::string& outside)> act;
  Lines lines;
  std::vector<std::string> logged;  // event texts after the directory path, e.g. "/a.json\": REMOVE"
};

const std::vector<EventCase>& eventCases() {
  static const std::vector<EventCase> cases = {
      {"atomic replacement gives one M",
       nullptr,
       [](const std::string& dir, const std::string&) {
         ASSERT_TRUE(types::WriteFileAtomic(dir + "/x.json", "{}", "watchtest"));
       },
       {"M x.json"},
       {"/x.json\": CREATE"}},
      {"writing in place gives an M per step",
       nullptr,
       [](const std::string& dir, const std::string&) { WriteInPlace(dir + "/x.json", "{}"); },
       {"M x.json", "M x.json"},
       {"/x.json\": CREATE", "/x.json\": WRITE"}},
      {"delete gives D",
       [](const std::string& dir, const std::string&) { touch(dir + "/a.json"); },
       [](const std::string& dir, const std::string&) { ASSERT_EQ(::unlink((dir + "/a.json").c_str()), 0); },
       {"D a.json"},
       {"/a.json\": REMOVE"}},
      {"chmod and touch give nothing",
       [](const std::string& dir, const std::string&) { touch(dir + "/a.json"); },
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::chmod((dir + "/a.json").c_str(), 0600), 0);
         ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/a.json").c_str(), nullptr, 0), 0);
       },
       {},
       {"/a.json\": CHMOD"}},
      {"rename inside gives D then M",
       [](const std::string& dir, const std::string&) { touch(dir + "/a.json"); },
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::rename((dir + "/a.json").c_str(), (dir + "/b.json").c_str()), 0);
       },
       {"D a.json", "M b.json"},
       {"/a.json\": RENAME", "/b.json\": CREATE"}},
      {"moving in gives M",
       [](const std::string&, const std::string& outside) { touch(outside + "/in.json"); },
       [](const std::string& dir, const std::string& outside) {
         ASSERT_EQ(::rename((outside + "/in.json").c_str(), (dir + "/in.json").c_str()), 0);
       },
       {"M in.json"},
       {}},
      {"moving out gives D",
       [](const std::string& dir, const std::string&) { touch(dir + "/out.json"); },
       [](const std::string& dir, const std::string& outside) {
         ASSERT_EQ(::rename((dir + "/out.json").c_str(), (outside + "/out.json").c_str()), 0);
       },
       {"D out.json"},
       {}},
      {"a sub-directory gives M and nothing for what happens inside it",
       nullptr,
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::mkdir((dir + "/d").c_str(), 0700), 0);
         WriteInPlace(dir + "/d/inner.json", "{}");
         ASSERT_EQ(::unlink((dir + "/d/inner.json").c_str()), 0);
       },
       {"M d"},
       {}},
  };
  return cases;
}

TEST_F(WatcherTest, EventsGiveTheirLines) {
  for (const EventCase& c : eventCases()) {
    SCOPED_TRACE(c.name);
    TempDir dirs;
    std::string dir = dirs.Subdir("config");
    std::string outside = dirs.Subdir("outside");
    std::string emptyStatus = dirs.Subdir("status");
    if (c.setup) c.setup(dir, outside);
    Start(WatchConfigStatus(dir, emptyStatus));
    Lines scan = UntilDone();
    ASSERT_EQ(scan.back(), "R done");
    c.act(dir, outside);
    EXPECT_EQ(UntilSentinel(dir), c.lines);
    for (const std::string& text : c.logged) {
      EXPECT_TRUE(log.HasLine("watchConfigStatus event: \"" + dir + text)) << text;
    }
    Stop();
  }
}

TEST_F(WatcherTest, CreatedAndDeletedBeforeItsEventsAreReadGivesOnlyD) {
  StartConfig();
  ASSERT_EQ(Next(), "R done");
  // Nobody takes the line for hold.json yet, so the later events are not read while x.json
  // comes and goes.
  touch(config + "/hold.json");
  touch(config + "/x.json");
  ASSERT_EQ(::unlink((config + "/x.json").c_str()), 0);
  EXPECT_EQ(Next(), "M hold.json");
  EXPECT_EQ(UntilSentinel(config), (Lines{"D x.json"}));
}

TEST_F(WatcherTest, DeletedWatchedDirectoryGivesOneDThenSilence) {
  touch(config + "/a.json");
  StartConfig();
  EXPECT_EQ(UntilDone(), (Lines{"M a.json", "R done"}));
  ASSERT_EQ(::unlink((config + "/a.json").c_str()), 0);
  ASSERT_EQ(::rmdir(config.c_str()), 0);
  EXPECT_EQ(Next(), "D a.json");
  EXPECT_EQ(Next(), "D config");
  ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
  touch(config + "/b.json");
  ExpectSilence();
}

TEST_F(WatcherTest, MovedWatchedDirectoryGivesOneDThenSilence) {
  StartConfig();
  ASSERT_EQ(Next(), "R done");
  std::string moved = tmp.path() + "/moved";
  ASSERT_EQ(::rename(config.c_str(), moved.c_str()), 0);
  EXPECT_EQ(Next(), "D config");
  EXPECT_TRUE(log.HasLine("watchConfigStatus event: \"" + config + "\": RENAME"));
  touch(moved + "/b.json");
  ASSERT_EQ(::unlink((moved + "/b.json").c_str()), 0);
  ExpectSilence();
}

// The kernel's queue is filled while the loop takes nothing, then a record is deleted and
// another created: their events are lost, and only the rescan after the overflow reports them.
// A deletion is reported whether or not a status entry of the name is left.
TEST_F(WatcherTest, KernelQueueOverflowIsFollowedByARescanThatReportsDeletions) {
  struct OverflowCase {
    const char* name;
    bool configWatch;  // WatchConfigStatus on the config directory, else WatchStatus on the status one
    bool withStatus;   // the config record has a status record of the same name
  };
  for (const OverflowCase& c : {OverflowCase{"config record answered by a status", true, true},
                                OverflowCase{"config record not answered yet", true, false},
                                OverflowCase{"status record of another agent", false, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dirs;
    std::string configDir = dirs.Subdir("config");
    std::string statusDir = dirs.Subdir("status");
    std::string watched = c.configWatch ? configDir : statusDir;
    const char* prefix = c.configWatch ? "watchConfigStatus" : "WatchStatus";
    touch(watched + "/gone.json");
    if (c.withStatus) touch(statusDir + "/gone.json");
    Start(c.configWatch ? WatchConfigStatus(configDir, statusDir) : WatchStatus(statusDir));
    ASSERT_EQ(UntilDone(), (Lines{"M gone.json", "R done"}));

    if (!testing::OverflowEventQueue(watched)) GTEST_SKIP() << "the kernel's event queue cannot be overflowed here";
    ASSERT_EQ(::unlink((watched + "/gone.json").c_str()), 0);
    touch(watched + "/late.json");

    // The rescan gives its "M" lines, then its "D" lines.
    Lines lines;
    for (std::string line = Next(); line != "D gone.json" && line != "<no line>"; line = Next()) {
      lines.push_back(line);
    }
    EXPECT_TRUE(log.Text().find(std::string(prefix) + " error: inotify event queue overflow") != std::string::npos);
    EXPECT_TRUE(log.HasLine(std::string(prefix) + " rescan modified late.json"));
    EXPECT_TRUE(log.HasLine(std::string(prefix) + " rescan delete gone.json"));
    EXPECT_EQ(lines, (Lines{"M late.json"})) << "the scratch files of the overflow were never reported present";
    Stop();
  }
}

TEST_F(WatcherTest, NextLineIsProducedOnlyOnceTheLastWasTaken) {
  touch(config + "/a.json");
  touch(config + "/b.json");
  StartConfig();
  EXPECT_EQ(Next(), "M a.json");
  EXPECT_TRUE(log.HasLine("watchConfigStatus readdir modified a.json"));
  EXPECT_FALSE(log.HasLine("watchConfigStatus readdir modified b.json")) << "a line was produced before its turn";
  EXPECT_EQ(Next(), "M b.json");
  EXPECT_TRUE(log.HasLine("watchConfigStatus readdir modified b.json"));
  EXPECT_FALSE(log.HasLine("Initial ReadDir done for " + config));
}

TEST_F(WatcherTest, DestroyingASourceWithALineOnOfferClosesItsDescriptor) {
  touch(config + "/a.json");
  touch(config + "/b.json");
  StartConfig();
  ASSERT_EQ(Next(), "M a.json");
  touch(config + "/c.json");
  const int fd = source->fd();
  ASSERT_TRUE(source->Ready(false));  // "M b.json" on offer, c.json's event unread
  Stop();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the inotify descriptor was left open";
}

// The stop comes before any ready line, and a line on offer is kept for whoever takes it next.
TEST_F(WatcherTest, StopEndsTheNextWaitAndLosesNoLine) {
  touch(config + "/a.json");
  StartConfig();
  EXPECT_EQ(Next(), "M a.json");
  loop->Stop();
  EXPECT_EQ(Next(), "<no line>");
  ASSERT_TRUE(source->Ready(false));
  EXPECT_EQ(ChangeText(source->Take()), "R done");
}

TEST_F(WatcherTest, StopFromAnotherThreadEndsAWaitUnderWay) {
  StartConfig();
  ASSERT_EQ(Next(), "R done");
  std::future<std::optional<EventLoop::Taken>> waiting =
      std::async(std::launch::async, [this] { return loop->Next(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the wait ended with nothing to serve";
  loop->Stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "Stop did not end the wait";
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST_F(WatcherTest, MissingDirectoriesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test anew in the child, with its own temporary directory.
  std::string missing = tmp.path() + "/missing";
  EXPECT_EXIT(
      {
        types::log::SetOutputFd(2);
        WatchConfigStatus(missing, status);
      },
      ::testing::ExitedWithCode(1), "No such file or directory: /.*/missing");
  EXPECT_EXIT(
      {
        types::log::SetOutputFd(2);
        WatchStatus(missing);
      },
      ::testing::ExitedWithCode(1), "No such file or directory: /.*/missing");
  // The status directory is only listed: its failure comes after the config scan.
  EXPECT_EXIT(
      {
        types::log::SetOutputFd(2);
        Start(WatchConfigStatus(config, missing));
        for (;;) loop->Next();
      },
      ::testing::ExitedWithCode(1), "open /.*/missing: No such file or directory");
}

}  // namespace
}  // namespace watch

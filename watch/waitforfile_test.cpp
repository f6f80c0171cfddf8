// Restart markers at their fixed paths, inside a private mount namespace: created empty with
// mode 0600 and never truncated, removed when present, and seen by a watcher exactly once.
#include "watch/waitforfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "types/dirs.h"
#include "types/testing/loghooks.h"
#include "watch/directorywatch.h"
#include "watch/testing/testlog.h"

namespace watch {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Exercises both marker kinds against the real file system at their fixed paths, checking the file
// left on disk, the captured log lines and, in one test, the change lines a directory watcher
// delivers. SetUp rebuilds the two agent trees before each test, so a test starts with no marker
// and may delete or replace entries freely. Since the paths are shared, two of these tests must
// not run at once in the same mount namespace.
class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    std::filesystem::remove_all("/var/tmp/agent");
    std::filesystem::remove_all("/var/run/agent");
    ASSERT_TRUE(types::PrepareDirectory("/var/tmp/agent/config", true));
    ASSERT_TRUE(types::PrepareDirectory("/var/run/agent/status", true));
  }
  LogCapture log;
};

TEST_F(MarkerTest, Paths) {
  EXPECT_EQ(RestartPath("keymint"), "/var/tmp/keymint/config/restart");
  EXPECT_EQ(RestartedPath("keymint"), "/var/run/keymint/status/restarted");
}

TEST_F(MarkerTest, SignalCreatesAnEmptyMarkerAndNeverTruncatesIt) {
  struct Case {
    void (*signal)(const std::string&);
    std::string path;
    std::string logged;
  };
  const Case cases[] = {{SignalRestart, "/var/tmp/agent/config/restart", "SignalRestart(agent)"},
                        {SignalRestarted, "/var/run/agent/status/restarted", "SignalRestarted(agent)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    c.signal("agent");
    EXPECT_TRUE(log.HasLine(c.logged));
    struct stat st;
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The 07777 mask drops the file type bits and keeps the permissions; umask 022 clears nothing
    // from 0600, so the full mode must arrive.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    // An empty marker could not reveal truncation by its size. With four bytes in it, a second
    // signal that truncated would leave size 0 instead of 4.
    testing::WriteInPlace(c.path, "kept");
    // Taken after the write, which itself moves the modification time; both its seconds and
    // nanoseconds must survive the second signal.
    struct stat before;
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    c.signal("agent");
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(st.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, before.st_mtim.tv_sec);
  }
}

TEST_F(MarkerTest, CleanupRemovesAPresentMarkerAndIgnoresAMissingOne) {
  // Nothing exists yet, so removeMarker returns before unlink, but the call is still logged.
  CleanupRestart("agent");
  CleanupRestarted("agent");
  EXPECT_TRUE(log.HasLine("CleanupRestart(agent)"));
  EXPECT_TRUE(log.HasLine("CleanupRestarted(agent)"));

  SignalRestart("agent");
  SignalRestarted("agent");
  CleanupRestart("agent");
  CleanupRestarted("agent");
  EXPECT_FALSE(std::filesystem::exists(RestartPath("agent")));
  EXPECT_FALSE(std::filesystem::exists(RestartedPath("agent")));
}

TEST_F(MarkerTest, WatcherSeesOneCreationPerMarkerAndItsRemoval) {
  std::unique_ptr<LineSource> watcher = WatchStatus("/var/tmp/agent/config");
  EventLoop loop;
  loop.Add(*watcher, 0);
  auto next = [&](std::chrono::milliseconds timeout) {
    std::optional<EventLoop::Taken> taken = loop.Next(timeout);
    return taken ? std::optional<std::string>(ChangeText(taken->change)) : std::nullopt;
  };
  // The directory starts empty, so the initial scan sends no "M" line. Waiting for "R done"
  // ensures the marker is reported as a later change, not as part of the scan.
  ASSERT_EQ(next(10s), "R done");
  SignalRestart("agent");
  EXPECT_EQ(next(10s), "M restart");
  SignalRestart("agent");  // already there: no change, no line
  // Absence can only be shown by letting the timeout run out, hence the short wait; the 10s waits
  // end as soon as a line arrives.
  EXPECT_EQ(next(300ms), std::nullopt);
  CleanupRestart("agent");
  EXPECT_EQ(next(10s), "D restart");
}

TEST_F(MarkerTest, SignalIntoAMissingDirectoryIsFatal) {
  std::filesystem::remove_all("/var/run/agent");
  // O_CREAT makes the file but not its parent, so open fails with ENOENT, which createMarker
  // treats as fatal. The statement runs in a child process whose stderr is matched, so the log is
  // sent to descriptor 2 there.
  EXPECT_EXIT(
      {
        types::log::SetOutputFd(2);
        SignalRestarted("agent");
      },
      ::testing::ExitedWithCode(1), "open /var/run/agent/status/restarted: No such file or directory");
}

// A FIFO, a directory or a symbolic link at a marker path is no marker: signalling it neither
// blocks nor follows the link; it is logged and left as it is.
TEST_F(MarkerTest, SignalRefusesWhatIsNoRegularFileWithoutBlocking) {
  // Never created by the test, so the link dangles: an open with O_CREAT that followed it would
  // make this file.
  const std::string elsewhere = "/var/tmp/agent/elsewhere";
  struct Case {
    const char* what;
    void (*plant)(const std::string& path, const std::string& elsewhere);
    std::string logged;
  };
  // The cases reach different checks: the FIFO opens and is rejected by fstat, while the directory
  // fails in open with EISDIR and the link with ELOOP.
  const Case cases[] = {
      {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a directory", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "not a regular file"},
      {"a symbolic link",
       [](const std::string& p, const std::string& e) { ASSERT_EQ(::symlink(e.c_str(), p.c_str()), 0); },
       "is a symbolic link"},
  };
  for (void (*signal)(const std::string&) : {SignalRestart, SignalRestarted}) {
    const std::string path = signal == SignalRestart ? RestartPath("agent") : RestartedPath("agent");
    for (const Case& c : cases) {
      SCOPED_TRACE(path + " " + c.what);
      std::filesystem::remove_all(path);
      std::filesystem::remove_all(elsewhere);
      c.plant(path, elsewhere);
      signal("agent");  // a blocking open of the FIFO would hang here
      EXPECT_TRUE(log.HasLine("Refusing marker " + path + ": " + c.logged));
      EXPECT_FALSE(std::filesystem::exists(elsewhere)) << "nothing made through the link";
      std::filesystem::remove_all(path);
    }
  }
}

}  // namespace
}  // namespace watch

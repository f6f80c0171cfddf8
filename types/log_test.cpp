// The logger: the UTC prefix of log lines, the added line feed, plain lines, the fatal exit, and
// the lines a loop's turn gathers: kept until a flush, then written in one write(2), and written
// first when the process forks or ends (exit, abort, crash signals).
#include "types/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "types/testing/logcapture.h"
#include "types/testing/loghooks.h"

namespace types {
namespace {

// The form of a log line's prefix, "2023/11/14 22:13:20.123456 ": a 0 stands for any digit.
// Checked by hand: std::regex trips GCC 12's maybe-uninitialized warning at -O2.
constexpr std::string_view kPrefixForm = "0000/00/00 00:00:00.000000 ";

bool HasPrefixForm(std::string_view line) {
  if (line.size() < kPrefixForm.size()) return false;
  for (size_t i = 0; i < kPrefixForm.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kPrefixForm[i] == '0' ? !digit : line[i] != kPrefixForm[i]) return false;
  }
  return true;
}

// The lines of `text`, each without its line feed; a last piece without one is left out.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(Log, PrefixIsTheUtcDateAndTimeWithMicroseconds) {
  EXPECT_EQ(log::PrefixFor(0, 5), "1970/01/01 00:00:00.000005 ");
  EXPECT_EQ(log::PrefixFor(1700000000, 123456), "2023/11/14 22:13:20.123456 ");
  EXPECT_EQ(log::PrefixFor(1700000000, 999999), "2023/11/14 22:13:20.999999 ");  // cached second
  EXPECT_EQ(log::PrefixFor(1700000001, 0), "2023/11/14 22:13:21.000000 ");
  EXPECT_EQ(log::PrefixFor(951782400, 0), "2000/02/29 00:00:00.000000 ");
  EXPECT_EQ(log::PrefixFor(2147483648, 0), "2038/01/19 03:14:08.000000 ");  // past a 32-bit time_t
  EXPECT_EQ(log::PrefixFor(4107542400, 7), "2100/03/01 00:00:00.000007 ");
}

TEST(Log, LinesGetThePrefixAndOneLineFeed) {
  const char* oldTz = getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "XYZ-5:30", 1);  // the prefix stays UTC whatever the local zone
  tzset();
  testing::LogCapture capture;
  time_t before = time(nullptr);
  log::Line("first");
  log::Logf("second {} {}\n", 2, "x");
  log::Line("");
  log::Printf("plain {}", "text");
  log::Plain(" and more\n");
  if (oldTz) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(capture.Lines(), "first\nsecond 2 x\n\nplain text and more\n");

  // The log lines carry the prefix, the plain line does not, and nothing else is in the output.
  const std::string text = capture.Text();
  ASSERT_TRUE(text.ends_with('\n')) << text;
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  const std::vector<std::string> bodies = {"first", "second 2 x", ""};
  for (size_t i = 0; i < bodies.size(); ++i) {
    ASSERT_TRUE(HasPrefixForm(lines[i])) << lines[i];
    EXPECT_EQ(lines[i].substr(kPrefixForm.size()), bodies[i]);
  }
  EXPECT_EQ(lines[3], "plain text and more");
  struct tm tm;
  gmtime_r(&before, &tm);
  char hour[8];
  strftime(hour, sizeof hour, " %H:", &tm);
  const std::string dateTime = lines[0].substr(0, 19);
  EXPECT_NE(dateTime.find(hour), std::string::npos) << dateTime << " is not UTC";
}

// Formatted lines are built in a buffer of their own: long ones and empty ones come out whole.
TEST(Log, FormattedLinesOfAnyLengthAreWrittenWhole) {
  testing::LogCapture capture;
  const std::string longText(5000, 'y');
  log::Logf("{}", longText);
  log::Logf("{}", "");
  EXPECT_EQ(capture.Lines(), longText + "\n\n");
  log::Printf("{}|{}\n", longText, 7);
  EXPECT_TRUE(capture.Text().ends_with(" \n" + longText + "|7\n"));
}

// A value cannot end its line or start one: its control characters are escaped, while the
// format's own tab and line feeds, and a line feed that ends the line, stay. Lines of ordinary
// values come out as they always did.
TEST(Log, ControlCharactersInValuesAreEscaped) {
  const std::string forged = "app\n2026/01/01 00:00:00.000000 handleDelete done for x";
  struct Case {
    std::function<void()> write;
    std::string lines;
  };
  const Case cases[] = {
      {[&] { log::Logf("handleCreate({}) for {}\n", 7, forged); },
       "handleCreate(7) for app\\n2026/01/01 00:00:00.000000 handleDelete done for x\n"},
      {[] { log::Logf("a {} b\n", std::string("cr\r tab\t esc\x1b[31m nul") + '\0' + "del\x7f"); },
       "a cr\\r tab\\t esc\\x1b[31m nul\\x00del\\x7f b\n"},
      {[] { log::Logf("\t{}: {}\n", "key", "ordinary value"); }, "\tkey: ordinary value\n"},
      {[] { log::Logf("{}", "ends with its own line feed\n"); }, "ends with its own line feed\n"},
      {[] { log::Logf("{}", "two\n\n"); }, "two\\n\n"},
      {[] { log::Logf("{{{}}} {:>4}|{}", "a\nb", 42, "c"); }, "{a\\nb}   42|c\n"},
      {[] { log::Printf("found {} for {}\n", "x\ty", "ok"); }, "found x\\ty for ok\n"},
      {[] { log::Line("open /var/tmp/a\nb: No such file or directory"); },
       "open /var/tmp/a\\nb: No such file or directory\n"},
      {[] { log::Line("open /var/tmp/a\nb: gone\n"); }, "open /var/tmp/a\\nb: gone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    testing::LogCapture capture;
    c.write();
    EXPECT_EQ(capture.Lines(), c.lines);
  }
}

// Under the journal each line starts with its priority, and the rest is byte for byte what is
// written without it; the device and inode must be the output's own.
TEST(Log, PrioritiesPrefixTheLinesOnlyWhenTheOutputIsTheJournalsStream) {
  auto writeSome = [] {
    log::Logf("Starting {}", "keymint");
    log::Warnf("Refusing config {}: {}", "a", "too many volumes");
    log::Printf("fetcher map add for {}\ncontinued ", 1);
    log::Plain("in two pieces\n");
  };
  auto journalStream = [](const testing::LogCapture& capture) {
    struct stat st;
    EXPECT_EQ(::fstat(capture.fd(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  std::string plainText;
  {
    testing::LogCapture capture;
    ::setenv("JOURNAL_STREAM", "1:2", 1);  // another stream: no prefixes
    writeSome();
    plainText = capture.Lines();
    EXPECT_EQ(plainText.find('<'), std::string::npos);
  }
  testing::LogCapture capture;
  ::setenv("JOURNAL_STREAM", journalStream(capture).c_str(), 1);
  writeSome();
  ::unsetenv("JOURNAL_STREAM");
  std::vector<std::string> lines = SplitLines(capture.Text());
  ASSERT_EQ(lines.size(), 4u);
  const char* priorities[] = {"<6>", "<4>", "<7>", "<7>"};
  std::string unprefixed;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, 3), priorities[i]) << lines[i];
    std::string rest = lines[i].substr(3);
    unprefixed += (i < 2 ? rest.substr(kPrefixForm.size()) : rest) + "\n";
  }
  EXPECT_EQ(unprefixed, plainText);
}

TEST(LogDeathTest, FatalLogsTheLineAndExitsWithOne) {
  EXPECT_EXIT(
      {
        log::SetOutputFd(2);
        log::Fatalf("cannot watch {}", "/var/tmp/x");
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} cannot watch /var/tmp/x\n$");
  EXPECT_EXIT(
      {
        struct stat st;
        ::fstat(2, &st);
        ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        log::SetOutputFd(2);
        log::Fatalf("cannot watch {}", "/var/tmp/x");
      },
      ::testing::ExitedWithCode(1),
      "^<3>[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} cannot watch /var/tmp/x\n$");
}

// A packet pipe as the log's output: each read gives what one write(2) wrote.
class PacketOutput {
 public:
  PacketOutput() {
    EXPECT_EQ(pipe2(fds_, O_DIRECT | O_NONBLOCK | O_CLOEXEC), 0);
    log::SetOutputFd(fds_[1]);
  }
  ~PacketOutput() {
    log::SetOutputFd(1);
    close(fds_[0]);
    close(fds_[1]);
  }
  // The writes so far, one string each.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    char buf[log::kGatherBytes + 1];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

// Runs `body` on a thread of its own, which gathers: the test's own thread keeps writing at once.
void OnGatheringThread(const std::function<void()>& body) {
  std::thread t([&] {
    log::GatherThisThread();
    body();
    log::Flush();
  });
  t.join();
}

TEST(LogGathering, LinesWaitForTheFlushAndGoOutInOneWrite) {
  PacketOutput out;
  std::vector<std::string> beforeFlush, afterFlush;
  OnGatheringThread([&] {
    log::Logf("first {}", 1);
    log::Printf("plain {}\n", "two");
    log::Line("third");
    beforeFlush = out.Writes();
    log::Flush();
    afterFlush = out.Writes();
  });
  EXPECT_TRUE(beforeFlush.empty());
  ASSERT_EQ(afterFlush.size(), 1u);
  const std::vector<std::string> lines = SplitLines(afterFlush[0]);
  ASSERT_EQ(lines.size(), 3u) << afterFlush[0];
  EXPECT_EQ(lines[0].substr(kPrefixForm.size()), "first 1");
  EXPECT_EQ(lines[1], "plain two");
  EXPECT_EQ(lines[2].substr(kPrefixForm.size()), "third");
}

TEST(LogGathering, AnotherThreadsLineFollowsWhatWasGatheredBeforeIt) {
  PacketOutput out;
  OnGatheringThread([&] {
    log::Printf("gathered\n");
    std::thread([] { log::Printf("at once\n"); }).join();
    log::Printf("gathered later\n");
  });
  EXPECT_EQ(out.Writes(), (std::vector<std::string>{"gathered\n", "at once\n", "gathered later\n"}));
}

TEST(LogGathering, ALineLargerThanTheBufferIsWrittenWholeAfterWhatWasGathered) {
  testing::LogCapture capture;
  const std::string big(log::kGatherBytes + 10, 'x');
  OnGatheringThread([&] {
    log::Printf("small\n");
    log::Plain(big);
    log::Printf("then\n");
  });
  const std::string text = capture.Text();
  EXPECT_TRUE(text == "small\n" + big + "then\n") << text.size() << " bytes";
}

TEST(LogGathering, ForkWritesWhatIsGatheredOnceAndTheChildWritesAtOnce) {
  PacketOutput out;
  std::vector<std::string> inParent;
  OnGatheringThread([&] {
    log::Printf("before the fork\n");
    pid_t pid = fork();
    if (pid == 0) {
      log::Printf("in the child\n");
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    inParent = out.Writes();
  });
  EXPECT_EQ(inParent, (std::vector<std::string>{"before the fork\n", "in the child\n"}));
}

// Each way the process can end writes the gathered line before it goes.
TEST(LogGatheringDeathTest, TheEndOfTheProcessWritesWhatIsGathered) {
  const auto notSuccess = [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); };
  const struct {
    const char* name;
    std::function<void()> end;
  } kEnds[] = {
      {"abort", [] { std::abort(); }},   {"SIGSEGV", [] { raise(SIGSEGV); }},
      {"SIGBUS", [] { raise(SIGBUS); }}, {"SIGFPE", [] { raise(SIGFPE); }},
      {"exit", [] { std::exit(3); }},    {"fatal", [] { log::Fatalf("fatal line"); }},
  };
  for (const auto& c : kEnds) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          log::SetOutputFd(2);
          log::GatherThisThread();
          log::Logf("gathered before the end");
          c.end();
        },
        notSuccess, "gathered before the end\n");
  }
}

}  // namespace
}  // namespace types

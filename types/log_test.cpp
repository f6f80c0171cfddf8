// The logger: the UTC prefix of log lines, the added line feed, plain lines and the fatal exit.
#include "types/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "types/testing/logcapture.h"

namespace types {
namespace {

TEST(Log, PrefixIsTheUtcDateAndTimeWithMicroseconds) {
  EXPECT_EQ(log::PrefixFor(0, 5), "1970/01/01 00:00:00.000005 ");
  EXPECT_EQ(log::PrefixFor(1700000000, 123456), "2023/11/14 22:13:20.123456 ");
  EXPECT_EQ(log::PrefixFor(1700000000, 999999), "2023/11/14 22:13:20.999999 ");  // cached second
  EXPECT_EQ(log::PrefixFor(1700000001, 0), "2023/11/14 22:13:21.000000 ");
  EXPECT_EQ(log::PrefixFor(951782400, 0), "2000/02/29 00:00:00.000000 ");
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

  const std::string text = capture.Text();
  const std::regex form(
      R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)\.\d{6} first\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} second 2 x\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \nplain text and more\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  struct tm tm;
  gmtime_r(&before, &tm);
  char hour[8];
  strftime(hour, sizeof hour, " %H:", &tm);
  EXPECT_NE(m[1].str().find(hour), std::string::npos) << m[1] << " is not UTC";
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

TEST(LogDeathTest, FatalLogsTheLineAndExitsWithOne) {
  EXPECT_EXIT(
      {
        log::SetOutputFd(2);
        log::Fatalf("cannot watch {}", "/var/tmp/x");
      },
      ::testing::ExitedWithCode(1), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} cannot watch /var/tmp/x\n$");
}

}  // namespace
}  // namespace types

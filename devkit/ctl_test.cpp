// stewardctl's parts that need no directories: escaping, table cells, durations, JSON syntax
// errors, the bounded read, and what /proc says of a lock's holder.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "devkit/ctlduration.h"
#include "devkit/ctlinput.h"
#include "devkit/ctlprocess.h"
#include "devkit/ctlview.h"

namespace devkit::ctl {
namespace {

// Checks text and number helpers against fixed inputs, with no state shared between the tests. The
// tests for escaping, durations and JSON run tables of cases through one loop, so a new case is a
// new row. The others build their input by hand: an Instance for the table, a pipe for the bounded
// read, and imitations of /proc text for locks and process state, so the results do not depend on
// the machine's own processes.
TEST(Printable, EscapesWhatWouldChangeTheTerminalOrHideInTheText) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"web", "web"},
           {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},  // letters of any script stay
           {"a\tb\nc\x1b[2J\x7f", "a\\tb\\nc\\x1b[2J\\x7f"},
           {"\xc2\x9b"
            "31m \xc2\x9d"
            "0;x",
            "\\u009b31m \\u009d0;x"},  // C1: CSI, OSC
           {"abc\xe2\x80\xae"
            "cba",
            "abc\\u202ecba"},                                 // right-to-left override
           {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},  // an isolate
           {"a\xe2\x80\x8b"
            "b\xef\xbb\xbf"
            "c\xc2\xad",
            "a\\u200bb\\ufeffc\\u00ad"},         // zero-width, BOM, soft hyphen
           {"\xf3\xa0\x80\x81", "\\U000e0001"},  // a tag character
           {"\xff\xc2", "\\xff\\xc2"},           // not UTF-8
           {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},  // overlong
       }) {
    EXPECT_EQ(Printable(c.in), c.out) << c.in;
  }
  // With true as second argument line breaks stay as they are; the table above has them escaped.
  EXPECT_EQ(Printable("one\ntwo", true), "one\ntwo");
}

TEST(ListTable, CutsLongFieldsAtTheNamedWidth) {
  Instance inst;
  inst.uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  inst.config.emplace();
  inst.config->UUIDandVersion.Version = "1";
  inst.config->DisplayName = std::string(600000, 'n') + "\xe2\x80\xae";
  std::string table = ListTable({inst});
  // Drops the header line, so the checks below look at the instance's row alone.
  std::string row = table.substr(table.find('\n') + 1);
  // The mark counts towards the width: the kept text is shorter by the mark's length, and the two
  // spaces are the gap to the next column.
  const std::string cut = std::string(kTableCellWidth - kCutMark.size(), 'n') + kCutMark + "  ";
  EXPECT_NE(row.find("  " + cut + "1 "), std::string::npos) << row.substr(0, 200);
  // The name alone has 600000 characters, so a short row shows that it was not carried along
  // whole.
  EXPECT_LT(row.size(), 300u);
  // A cut never splits a character or an escape's UTF-8.
  inst.config->DisplayName =
      std::string(kTableCellWidth - kCutMark.size() - 1, 'n') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // With "..." as the mark, the name is width - 4 letters n plus five accented ones, one character
  // too many. The cut keeps width - 3 characters, that is the n's and one two-byte letter;
  // counting bytes would split that letter.
  row = ListTable({inst});
  EXPECT_NE(row.find("n\xc3\xa9..."), std::string::npos) << row;
  // What fits stays whole.
  inst.config->DisplayName = std::string(kTableCellWidth, 'n');
  // A name of exactly the full width is the boundary: the column gap follows it directly, with no
  // mark.
  EXPECT_NE(ListTable({inst}).find(inst.config->DisplayName + "  "), std::string::npos);
}

TEST(ParseDuration, TakesUnitsAndBareSeconds) {
  struct Case {
    std::string text;
    double seconds;  // 0: refused
    std::string says = "";
  };
  // Sums are in seconds: "1m30s" is 60 + 30 = 90. "1m30" is refused because a bare number may only
  // stand alone. 169 h is 169 * 3600 = 608400 s, which is 3600 more than 604800.
  for (const Case& c : std::vector<Case>{
           {"30", 30},
           {"0.5", 0.5},
           {"30s", 30},
           {"2m", 120},
           {"1h", 3600},
           {"500ms", 0.5},
           {"1m30s", 90},
           {"1.5h", 5400},
           {"", 0, "is not a duration"},
           {"30x", 0, "\"30x\" is not a duration (30s, 2m, 1h, 500ms; a bare number is seconds)"},
           {"s", 0, "is not a duration"},
           {"1m30", 0, "is not a duration"},
           {"-1", 0, "is not a duration"},
           {"inf", 0, "is not a duration"},
           {"0x10", 0, "is not a duration"},
           {"0s", 0, "the duration \"0s\" is not positive"},
           {"169h", 0, "is 608400 s, 3600 s more than the longest wait (604800 s, 7 days)"},
       }) {
    types::Result<double> d = ParseDuration(c.text);
    if (c.seconds > 0) {
      ASSERT_TRUE(d) << c.text << ": " << d.error().text;
      // Compares with a small tolerance, since a value such as 500 * 0.001 is computed in floating
      // point.
      EXPECT_DOUBLE_EQ(*d, c.seconds) << c.text;
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_NE(d.error().text.find(c.says), std::string::npos) << d.error().text;
    }
  }
}

TEST(JsonSyntaxError, GivesLineColumnAndWhatWasExpected) {
  struct Case {
    std::string text, error;
  };
  // Columns count characters from 1, not bytes: in the row with the accented member name the raw
  // line break is the 9th character but the 10th byte. A missing comma is reported where the next
  // member starts (3:3), not at the end of the line before. Of 2000 opening brackets the 1025th is
  // the first one too deep.
  for (const Case& c : std::vector<Case>{
           {R"({"a": [1, 2], "b": {"c": null}})", ""},
           {"{\n  \"a\": 1\n  \"b\": 2\n}", "3:3: expected ',' or '}' after a member"},
           {"{not json", "1:2: expected a member name in double quotes"},
           {"{\"a\": tru}", "1:7: expected a value (did you mean true?)"},
           {"{\"a\": [1,]}", "1:10: expected a value (an object, array, string, number, true, false or null)"},
           {"{\"a\": 01}", "1:8: a number cannot start with 0"},
           {"{\"\xc3\xa9\": \"x\ny\"}", "1:9: a control character inside a string (write it as an escape such as \\n)"},
           {"{\"a\": \"\\q\"}", "1:9: unknown escape in a string"},
           {"{\"a\": 1", "1:8: expected ',' or '}' after a member"},
           {"{} x", "1:4: unexpected text after the JSON value"},
           {"", "1:1: the text ends where a value was expected"},
           {std::string(2000, '['), "1:1025: nested deeper than 1024 levels"},
       }) {
    EXPECT_EQ(JsonSyntaxError(c.text), c.error) << c.text.substr(0, 40);
  }
}

TEST(ReadBounded, StopsOneBytePastTheBound) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Two bytes more than the bound of 8, so that one is left over to show where reading stopped.
  ASSERT_EQ(::write(fds[1], "0123456789", 10), 10);
  // The writer stays open: a read to the end of the stream would never return.
  types::Result<std::string> r = ReadBounded(fds[0], "standard input", 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "standard input holds more than 8 bytes, the most the agents read of a record; "
            "reading stopped there");
  ::close(fds[1]);
  // The writer is closed by now, so this read meets the end of the stream and succeeds.
  types::Result<std::string> rest = ReadBounded(fds[0], "standard input", 8);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "9");  // exactly bound + 1 bytes were taken
  ::close(fds[0]);
}

// Each line but the fifth differs from a match in one respect, such as lock type, device, inode or
// waiting, so a check left out of FlockHolder would return another process number than 704.
TEST(FlockHolder, FindsTheHolderOfThatFileAndNoWaiterOrOtherLock) {
  const dev_t dev = makedev(0, 0x1a2);  // a minor past 0xff, as on a machine with many mounts
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 700 00:1a2:99 0 EOF\n"     // a record lock on the same file
      "2: FLOCK  ADVISORY  WRITE 701 00:1a3:99 0 EOF\n"     // another file system's inode 99
      "3: FLOCK  ADVISORY  WRITE 702 00:1a2:98 0 EOF\n"     // another inode
      "3: -> FLOCK  ADVISORY  WRITE 703 00:1a2:99 0 EOF\n"  // a waiter holds nothing
      "4: FLOCK  ADVISORY  WRITE 704 00:1a2:99 0 EOF\n"
      "5: OFDLCK ADVISORY  READ  -1 00:1a2:99 0 EOF\n";
  EXPECT_EQ(FlockHolder(locks, dev, 99), 704);
  EXPECT_EQ(FlockHolder(locks, dev, 97), std::nullopt);
  // Without the matching line there is no holder, although the waiter for the same file is still
  // listed.
  EXPECT_EQ(FlockHolder(locks.substr(0, locks.find("4:")), dev, 99), std::nullopt);
  // An unreadable line is skipped, and a process number that is not a number gives no holder.
  EXPECT_EQ(FlockHolder("garbage\n4: FLOCK ADVISORY WRITE x 00:1a2:99 0 EOF\n", dev, 99), std::nullopt);
}

TEST(ParseProcessStat, CountsFieldsFromTheLastParenthesis) {
  // These are fields 4 to 21 of /proc/<pid>/stat, 18 values, so whatever is appended becomes field
  // 22, the start time in clock ticks.
  const std::string rest = " 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 ";
  std::optional<ProcessStat> stopped =
      ParseProcessStat("42 (a) (b c) T" + rest + "123456 4000 900 18446744073709551615\n");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, 'T');
  EXPECT_EQ(stopped->startTicks, 123456u);
  std::optional<ProcessStat> sleeping = ParseProcessStat("42 (keymint) S" + rest + "7\n");
  ASSERT_TRUE(sleeping);
  EXPECT_EQ(sleeping->state, 'S');
  // The start time may be the last field, ended by the line break alone.
  EXPECT_EQ(sleeping->startTicks, 7u);
  // A line that stops before field 22 gives no result, not a start time of 0.
  EXPECT_EQ(ParseProcessStat("42 (keymint) S 1 1"), std::nullopt);
  EXPECT_EQ(ParseProcessStat(""), std::nullopt);
}

}  // namespace
}  // namespace devkit::ctl

// What all records share: VerifyFilename of the three record families with its log lines, the
// pending queries, UrlToSafename, the single-path-element check and the UUIDandVersion text.
#include "types/types.h"

#include <gtest/gtest.h>

#include "types/appinstancetypes.h"
#include "types/domaintypes.h"
#include "types/eidtypes.h"
#include "types/imagetypes.h"
#include "types/networktypes.h"
#include "types/testing/logcapture.h"

namespace types {
namespace {

// The canonical text, in lower case with hyphens, as Uuid prints it. kUpper is the same UUID and
// differs only in the case of its letters.
constexpr const char* kU = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kUpper = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";

// The result of VerifyFilename and the lines it logged (without their date and time).
template <class R>
std::pair<bool, std::string> verify(const R& record, std::string_view filename) {
  // The capture has to be in place before the call, and Lines() is read while it still exists; its
  // destructor then sends the log back to descriptor 1. A new one for each call keeps the lines of
  // one check out of the next.
  testing::LogCapture capture;
  bool ok = record.VerifyFilename(filename);
  return {ok, capture.Lines()};
}

// Works for a record type that has a UUIDandVersion member; the other fields keep their defaults.
template <class R>
R instanceRecord() {
  R r;
  r.UUIDandVersion.UUID = *ParseUuid(kU);
  return r;
}

TEST(VerifyFilename, InstanceKeyedRecords) {
  const std::string good = std::string(kU) + ".json";
  const std::string upper = std::string(kUpper) + ".json";
  const std::string line = std::string("Mismatch between filename and contained uuid: ") + upper + " vs. " + kU + "\n";
  // A generic lambda, so the same two checks run on each record type below. A match must log
  // nothing, and a mismatch must log exactly one line.
  auto check = [&](auto record) {
    EXPECT_EQ(verify(record, good), std::make_pair(true, std::string()));
    EXPECT_EQ(verify(record, upper), std::make_pair(false, line));  // differs only in case
  };
  check(instanceRecord<AppInstanceConfig>());
  check(instanceRecord<AppInstanceStatus>());
  check(instanceRecord<DomainConfig>());
  check(instanceRecord<DomainStatus>());
  check(instanceRecord<AppNetworkConfig>());
  check(instanceRecord<AppNetworkStatus>());

  AppInstanceConfig c = instanceRecord<AppInstanceConfig>();
  // Near misses of the right name: no suffix, the suffix in capitals, the hyphens left out, and
  // nothing at all. In the first one both sides of the log line look the same, because the line
  // shows the UUID without ".json". The empty name leaves two blanks before "vs.".
  const std::pair<const char*, const char*> others[] = {
      {kU,
       "Mismatch between filename and contained uuid: 6ba7b810-9dad-11d1-80b4-00c04fd430c8 vs. "
       "6ba7b810-9dad-11d1-80b4-00c04fd430c8\n"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8.JSON",
       "Mismatch between filename and contained uuid: 6ba7b810-9dad-11d1-80b4-00c04fd430c8.JSON vs. "
       "6ba7b810-9dad-11d1-80b4-00c04fd430c8\n"},
      {"6ba7b8109dad11d180b400c04fd430c8.json",
       "Mismatch between filename and contained uuid: 6ba7b8109dad11d180b400c04fd430c8.json vs. "
       "6ba7b810-9dad-11d1-80b4-00c04fd430c8\n"},
      {"", "Mismatch between filename and contained uuid:  vs. 6ba7b810-9dad-11d1-80b4-00c04fd430c8\n"},
  };
  for (const auto& [name, want] : others) EXPECT_EQ(verify(c, name), std::make_pair(false, std::string(want)));
}

// Braces, capitals, the urn prefix and missing hyphens are accepted when a UUID is read, but the
// record keeps the value and not its spelling. The file name is compared with the canonical text,
// so a file named after the form that was read is refused.
TEST(VerifyFilename, UuidReadInAnotherFormStillNeedsTheCanonicalName) {
  for (const char* form : {"{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}", "urn:uuid:6ba7b8109dad11d180b400c04fd430c8"}) {
    DomainStatus s;
    ASSERT_TRUE(s.DecodeJson(std::string(R"({"UUIDandVersion":{"UUID":")") + form + R"("}})").ok()) << form;
    EXPECT_TRUE(verify(s, std::string(kU) + ".json").first) << form;
    EXPECT_FALSE(verify(s, std::string(form) + ".json").first) << form;
  }
}

TEST(VerifyFilename, ImageKeyedRecords) {
  const std::string safename = UrlToSafename("http://h/i.img", "abc");
  const std::string good = safename + ".json";
  // The safename is "http:  h i.img.abc", with two blanks for the two slashes. This name differs
  // from it only in the case of the digest, which is enough for a mismatch.
  const std::string bad = "http:  h i.img.ABC.json";
  const std::string line = "Mismatch between filename and contained Safename: " + bad + " vs. " + safename + "\n";
  auto check = [&](auto record) {
    record.Safename = safename;
    EXPECT_EQ(verify(record, good), std::make_pair(true, std::string()));
    EXPECT_EQ(verify(record, bad), std::make_pair(false, line));
    // A Safename that is not one file name names no file, not even ".json", "..json" or "...json".
    for (const char* key : {"", ".", ".."}) {
      // The name is exactly the key plus ".json", so a plain comparison would accept it. Only the
      // check for a single path element can refuse it, and the log line differs accordingly.
      record.Safename = key;
      const std::string name = std::string(key) + ".json";
      EXPECT_EQ(verify(record, name), std::make_pair(false, "Safename <" + std::string(key) + "> in " + name +
                                                                " is not a single file name\n"));
    }
  };
  check(FetcherConfig{});
  check(FetcherStatus{});
  check(VerifyImageConfig{});
  check(VerifyImageStatus{});
}

TEST(VerifyFilename, IdentifierKeyedRecords) {
  // Takes the record by value and returns the changed copy, so each check starts from the same
  // default record.
  auto eid = [](auto record, uint32_t iid) {
    record.UUIDandVersion.UUID = *ParseUuid(kU);
    record.IID = iid;
    return record;
  };
  const std::string u = kU;
  auto check = [&](auto record) {
    EXPECT_EQ(verify(eid(record, 7), u + ":7.json"), std::make_pair(true, std::string()));
    EXPECT_EQ(verify(eid(record, 0), u + ":0.json"), std::make_pair(true, std::string()));
    // The largest uint32_t: the IID must be printed as an unsigned number, not as -1.
    EXPECT_EQ(verify(eid(record, 4294967295u), u + ":4294967295.json"), std::make_pair(true, std::string()));
    // IID 8 in the file named for 7: the line carries the whole expected name.
    EXPECT_EQ(verify(eid(record, 8), u + ":7.json"),
              std::make_pair(
                  false, "Mismatch between filename and contained uuid/iid: " + u + ":7.json vs. " + u + ":8.json\n"));
    // "07" is the same number as 7, but the names are compared as text, so the leading zero is
    // refused. Each record thus has one valid file name.
    EXPECT_EQ(verify(eid(record, 7), u + ":07.json"),
              std::make_pair(
                  false, "Mismatch between filename and contained uuid/iid: " + u + ":07.json vs. " + u + ":7.json\n"));
    EXPECT_EQ(verify(eid(record, 7), std::string(kUpper) + ":7.json"),
              std::make_pair(false, "Mismatch between filename and contained uuid/iid: " + std::string(kUpper) +
                                        ":7.json vs. " + u + ":7.json\n"));
  };
  check(EIDConfig{});
  check(EIDStatus{});
  // The key is the file name without ".json".
  EXPECT_EQ(eid(EIDConfig{}, 12).Key(), u + ":12");
}

TEST(PendingQueries, StatusRecordsAnswerFromTheirOwnFlags) {
  auto check = [](auto record, const char* name) {
    EXPECT_FALSE(record.CheckPendingAdd() || record.CheckPendingModify() || record.CheckPendingDelete()) << name;
    // Three copies with one flag each, so a query that read a neighbour's flag would show up: each
    // copy must answer true to its own query and false to the other two.
    auto add = record, modify = record, del = record;
    add.PendingAdd = true;
    modify.PendingModify = true;
    del.PendingDelete = true;
    EXPECT_TRUE(add.CheckPendingAdd() && !add.CheckPendingModify() && !add.CheckPendingDelete()) << name;
    EXPECT_TRUE(!modify.CheckPendingAdd() && modify.CheckPendingModify() && !modify.CheckPendingDelete()) << name;
    EXPECT_TRUE(!del.CheckPendingAdd() && !del.CheckPendingModify() && del.CheckPendingDelete()) << name;
  };
  check(EIDStatus{}, "EIDStatus");
  check(DomainStatus{}, "DomainStatus");
  check(FetcherStatus{}, "FetcherStatus");
  check(VerifyImageStatus{}, "VerifyImageStatus");
  check(AppNetworkStatus{}, "AppNetworkStatus");

  // An AppInstanceStatus has no pending flags, whatever it holds, even its EID entries' flags.
  AppInstanceStatus s;
  // The decode must succeed before the answers below mean anything; from a record left at its
  // defaults, three times false would prove little.
  ASSERT_TRUE(s.DecodeJson(R"({"PendingAdd":true,"PendingModify":true,"PendingDelete":true,"State":2,)"
                           R"("EIDList":[{"PendingAdd":true,"PendingModify":true}]})")
                  .ok());
  // The queries are asked through the StatusRecord reference, as code that knows only that type
  // would ask them.
  const StatusRecord& k = s;
  EXPECT_FALSE(k.CheckPendingAdd() || k.CheckPendingModify() || k.CheckPendingDelete());
}

// Each slash is replaced by itself, so "//" gives two blanks and a trailing slash leaves one
// before the dot. Other characters, such as ':', '?' and '&', stay as they are, and so does the
// case of the digest.
TEST(UrlToSafename, EverySlashBecomesABlank) {
  struct Case {
    const char* url;
    const char* sha;
    const char* safename;
  };
  const Case cases[] = {
      {"http://host/dir/image.qcow2", "ab12", "http:  host dir image.qcow2.ab12"},
      {"image.img", "", "image.img.sha"},                     // no slash, no digest
      {"http://host/dir/", "ab12", "http:  host dir .ab12"},  // a trailing slash
      {"http://host/dir/", "", "http:  host dir .sha"},
      {"", "", ".sha"},
      {"a b", "x", "a b.x"},  // the same name as "a/b"
      {"a/b", "x", "a b.x"},
      {"s3:bucket/k.v1.img?x=1&y=2", "F00D", "s3:bucket k.v1.img?x=1&y=2.F00D"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlToSafename(c.url, c.sha), c.safename) << c.url;
}

TEST(IsSinglePathElement, RefusesNamesThatLeaveTheirDirectory) {
  // Dots alone do not make a name bad: "..a" and "..." are ordinary file names, and only exactly
  // "." and ".." mean a directory. Blanks and colons are allowed, since the record keys contain
  // them.
  for (const char* good : {"a", "a.json", "..a", "a..", "http:  h i.img.abc", "...", "6ba7b810:7"}) {
    EXPECT_TRUE(IsSinglePathElement(good)) << good;
  }
  // These are string_views because of the last one: its length of 3 is given by hand, as a
  // conversion from the plain literal would stop at the NUL and test just "a", a good name.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("/"), std::string_view("../x"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(IsSinglePathElement(bad)) << bad;
  }
}

TEST(ValueTexts, UUIDandVersionInBraces) {
  UUIDandVersion v{*ParseUuid(kU), "12"};
  EXPECT_EQ(fmt::format("{}", v), "{6ba7b810-9dad-11d1-80b4-00c04fd430c8 12}");
  // An empty Version still leaves the blank before the closing brace, and a default UUID prints as
  // all zeros rather than as nothing.
  EXPECT_EQ(fmt::format("{}", UUIDandVersion{}), "{00000000-0000-0000-0000-000000000000 }");
  EXPECT_EQ(fmt::format("{}", *ParseIp("fd00::1")), "fd00::1");
  // Read in capitals, printed in lower case: the text comes from the value, not from the input.
  EXPECT_EQ(fmt::format("{}", *ParseUuid(kUpper)), kU);
}

}  // namespace
}  // namespace types

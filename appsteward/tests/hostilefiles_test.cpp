// Files that a buggy or hostile peer could leave where the appsteward program reads: in each
// directory it watches (one case per directory), and in the siblings' config directories that it
// reads back at start.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "appsteward/fixeddirs.h"
#include "appsteward/testing/programtest.h"
#include "tests/support/hostilefiles.h"
#include "types/recordfile.h"
#include "types/uuid.h"

namespace appsteward::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HostileFile;
using testsupport::JsonFile;

// Where the symbolic links of the common cases lead: outside every agent's directories.
const std::string kBait = "/var/tmp/bait";

// The fields of a JSON object, without its braces.
std::string Inner(const std::string& object) { return object.substr(1, object.size() - 2); }

// The n-th UUID of the hostile-file tables.
std::string NthUuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// `json` (an object) with further fields.
std::string With(const std::string& json, const std::string& fields) {
  return json.substr(0, json.size() - 1) + (json.size() > 2 ? "," : "") + fields + "}";
}

template <class R>
std::string InstanceRecord(int n, const std::string& fields = "") {
  R r;
  r.UUIDandVersion.UUID = *types::ParseUuid(NthUuid(n));
  r.UUIDandVersion.Version = "1";
  return fields.empty() ? r.EncodeJson() : With(r.EncodeJson(), fields);
}

// The record file names and valid records of the tables.
std::string UuidFile(int n) { return NthUuid(n) + ".json"; }
std::string EidFile(int n) { return NthUuid(n) + ":1.json"; }
std::string ImageKey(int n) { return "image-" + std::to_string(n) + ".sha"; }
std::string ImageFile(int n) { return ImageKey(n) + ".json"; }
std::string ImageRecord(int n) { return R"({"Safename":")" + ImageKey(n) + R"(","State":3})"; }

// A decode failure: the field's message and the file's path in one line.
std::vector<std::string> Fail(std::string text) { return {std::move(text), "{path}"}; }

bool Logged(const std::string& text) { return Program::Output().find(text) != std::string::npos; }

void WriteRecord(const std::string& path, const std::string& json) {
  ASSERT_TRUE(types::WriteFileAtomic(path, json, "peer").ok()) << path;
}

// One directory that appsteward watches: its record files, what a valid one looks like, how to
// see that the agent served the next valid one, and the cases of its own record.
struct WatchedDir {
  std::string dir;
  std::function<std::string(int n)> file;   // the file name for the n-th record
  std::function<std::string(int n)> valid;  // a valid record that the agent serves
  std::function<void(int n)> place;         // places the n-th valid record (the probe)
  std::function<bool(int n)> served;        // the probe has been served
  std::vector<HostileFile> only;            // the cases of this directory's record
  // The agent reads a planted file of this directory only once this has been done for it.
  std::function<void(const std::string& file)> bringIn = nullptr;
  std::vector<std::string> notCommon = {};  // common cases that do not apply here
};

// appsteward's own config directory: the probe is a config, served when its status appears.
WatchedDir ConfigProbe(const std::string& dir) {
  auto valid = [](int n) { return OneImageConfig(NthUuid(n), "1", "https://images/probe.qcow2", false).EncodeJson(); };
  return {dir,
          UuidFile,
          valid,
          [valid](int n) { WriteRecord(std::string(kConfigDir) + "/" + UuidFile(n), valid(n)); },
          [](int n) { return Published(NthUuid(n)).has_value(); },
          {}};
}

WatchedDir ConfigDir() {
  WatchedDir d = ConfigProbe(kConfigDir);
  d.only = {
      JsonFile("a wrong type", UuidFile(1001), InstanceRecord<types::AppInstanceConfig>(1001, R"("Activate":"yes")"),
               Fail("field Activate: cannot decode JSON string as bool")),
      JsonFile("a value out of range", UuidFile(1002),
               InstanceRecord<types::AppInstanceConfig>(1002, R"("StorageConfigList":[{"MaxSize":-1}])"),
               Fail("field StorageConfigList[0].MaxSize: number -1 out of range for uint64")),
      JsonFile("an invalid UUID", UuidFile(1003),
               R"({"UUIDandVersion":{"UUID":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8"}})",
               Fail("field UUIDandVersion.UUID: invalid UUID")),
      JsonFile("an invalid IP address", UuidFile(1004),
               InstanceRecord<types::AppInstanceConfig>(1004, R"("OverlayNetworkList":[{"EID":"fd00::1::2"}])"),
               Fail("field OverlayNetworkList[0].EID: invalid IP address")),
      JsonFile("invalid Base64", UuidFile(1005),
               InstanceRecord<types::AppInstanceConfig>(1005, R"("OverlayNetworkList":[{"PemCert":"QUJD!A=="}])"),
               Fail("field OverlayNetworkList[0].PemCert: illegal base64 data")),
      JsonFile("a name that does not match its content", UuidFile(1006), InstanceRecord<types::AppInstanceConfig>(1007),
               {"Mismatch between filename and contained uuid: {file} vs. " + NthUuid(1007)}),
      JsonFile("a huge list of images", UuidFile(1008),
               With(InstanceRecord<types::AppInstanceConfig>(1008),
                    Inner(testsupport::HugeArray("StorageConfigList", "{}", 3 << 20))),
               {"Refusing config " + NthUuid(1008) + ": ", " storage entries, more than 1024"}),
      JsonFile("a huge list of overlays", UuidFile(1009),
               With(InstanceRecord<types::AppInstanceConfig>(1009),
                    Inner(testsupport::HugeArray("OverlayNetworkList", "{}", 3 << 20))),
               {"Refusing config " + NthUuid(1009) + ": ", " overlay networks, more than 1024"}),
      JsonFile("an image name over 250 bytes", UuidFile(1010),
               InstanceRecord<types::AppInstanceConfig>(
                   1010, R"("StorageConfigList":[{"DownloadURL":")" + std::string(300, 'u') + R"("}])"),
               {"doInstall storage entry 1 refused: its image name is not a single path element", NthUuid(1010)}),
      JsonFile("an upper-case name", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8.json",
               OneImageConfig("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "1", "u", false).EncodeJson(),
               {"Mismatch between filename and contained uuid: {file} vs. 6ba7b810-9dad-11d1-80b4-00c04fd430c8"}),
  };
  int digest = 1020;
  for (const char* sha : {"../../../../etc/x", "a/b", ".", ".."}) {
    d.only.push_back(JsonFile(
        std::string("a digest of ") + sha, UuidFile(digest),
        InstanceRecord<types::AppInstanceConfig>(
            digest,
            R"("StorageConfigList":[{"DownloadURL":"https://images/d","ImageSha256":")" + std::string(sha) + R"("}])"),
        // With a '/' the image's safe name (URL, '.', digest) is refused first.
        {"doInstall storage entry 1 refused: its image ", " is not a single path element", NthUuid(digest)}));
    ++digest;
  }
  return d;
}

// appsteward's own status directory, read when the config of the same name comes.
WatchedDir StatusDir() {
  WatchedDir d = ConfigProbe(kStatusDir);
  d.only = {
      JsonFile("a wrong type", UuidFile(2001), InstanceRecord<types::AppInstanceStatus>(2001, R"("Activated":1)"),
               Fail("field Activated: cannot decode JSON number as bool")),
      JsonFile("a value out of range", UuidFile(2002), InstanceRecord<types::AppInstanceStatus>(2002, R"("State":256)"),
               Fail("field State: number 256 out of range")),
      JsonFile("an invalid time", UuidFile(2003),
               InstanceRecord<types::AppInstanceStatus>(2003, R"("ErrorTime":"2024-01-01T25:00:00Z")"),
               Fail("field ErrorTime: invalid RFC 3339 time")),
      JsonFile("a name that does not match its content", UuidFile(2004), InstanceRecord<types::AppInstanceStatus>(2005),
               {"Mismatch between filename and contained uuid: {file} vs. " + NthUuid(2005)}),
  };
  // Its config comes: the status is read once the config passes its checks.
  d.bringIn = [](const std::string& file) {
    const std::string key = file.substr(0, file.size() - 5);
    types::Result<types::Uuid> u = types::ParseUuid(key);
    const bool instance = u && u->String() == key;
    WriteRecord(std::string(kConfigDir) + "/" + file,
                OneImageConfig(instance ? key : NthUuid(2999), "1", "https://images/h.qcow2", false).EncodeJson());
  };
  d.notCommon = {"a dangling symbolic link"};  // no status: the config is created
  return d;
}

// A sibling's status directory: the probe is a valid status, served when its handler logs its key.
WatchedDir SiblingStatusDir(const std::string& dir, std::function<std::string(int)> file,
                            std::function<std::string(int)> valid, const std::string& handler,
                            std::function<std::string(int)> key, std::vector<HostileFile> only) {
  return {dir,
          file,
          valid,
          [=](int n) { WriteRecord(dir + "/" + file(n), valid(n)); },
          [=](int n) { return Logged(handler + " for " + key(n) + "\n"); },
          std::move(only)};
}

WatchedDir FetcherStatusDir() {
  return SiblingStatusDir(
      kFetcherStatusDir, ImageFile, ImageRecord, "handleFetcherStatusModify", ImageKey,
      {
          JsonFile("a wrong type", ImageFile(3001), R"({"Safename":5})",
                   Fail("field Safename: cannot decode JSON number as string")),
          JsonFile("a value out of range", ImageFile(3002), R"({"State":256})",
                   Fail("field State: number 256 out of range")),
          JsonFile("an invalid time", ImageFile(3003), R"({"ModTime":"2024-01-01"})",
                   Fail("field ModTime: invalid RFC 3339 time")),
          JsonFile("a huge array where none belongs", ImageFile(3004), testsupport::HugeArray("Unknown", "{}"),
                   {"handleFetcherStatusModify for \n"}),
          JsonFile("a key that leaves its directory", ImageFile(3005), R"({"Safename":"../../../etc/x","State":3})",
                   {"handleFetcherStatusModify for ../../../etc/x"}),
          JsonFile("a key with a slash", ImageFile(3006), R"({"Safename":"a/b","State":3})",
                   {"handleFetcherStatusModify for a/b"}),
          JsonFile("an empty key", ImageFile(3007), R"({"Safename":"","State":3})",
                   {"handleFetcherStatusModify for \n"}),
      });
}

WatchedDir ImgcheckStatusDir() {
  return SiblingStatusDir(kImgcheckStatusDir, ImageFile, ImageRecord, "handleVerifyImageStatusModify", ImageKey,
                          {
                              JsonFile("a wrong type", ImageFile(4001), R"({"PendingAdd":"no"})",
                                       Fail("field PendingAdd: cannot decode JSON string as bool")),
                              JsonFile("a value out of range", ImageFile(4002), R"({"RefCount":-5})",
                                       Fail("field RefCount: number -5 out of range")),
                              JsonFile("an invalid time", ImageFile(4003), R"({"LastErrTime":"yesterday"})",
                                       Fail("field LastErrTime: invalid RFC 3339 time")),
                              JsonFile("a digest that leaves its directory", ImageFile(4004),
                                       R"({"Safename":"image-4004.sha","ImageSha256":"../../../etc","State":4})",
                                       {"handleVerifyImageStatusModify for image-4004.sha"}),
                              JsonFile("a key of \".\"", ImageFile(4005), R"({"Safename":".","State":4})",
                                       {"handleVerifyImageStatusModify for .\n"}),
                          });
}

WatchedDir KeymintStatusDir() {
  return SiblingStatusDir(
      kKeymintStatusDir, EidFile,
      [](int n) { return InstanceRecord<types::EIDStatus>(n, R"("IID":1,"EID":"fd00::1")"); }, "handleEIDStatusModify",
      [](int n) { return NthUuid(n) + ":1"; },
      {
          JsonFile("a value out of range", EidFile(5001), R"({"IID":4294967296})",
                   Fail("field IID: number 4294967296 out of range")),
          JsonFile("an invalid UUID", EidFile(5002), R"({"UUIDandVersion":{"UUID":"urn:uuid:6ba7b810"}})",
                   Fail("field UUIDandVersion.UUID: invalid UUID")),
          JsonFile("an invalid IP address", EidFile(5003), R"({"EID":"256.1.1.1"})",
                   Fail("field EID: invalid IP address")),
          JsonFile("an invalid time", EidFile(5004), R"({"CreateTime":"2024-02-30T00:00:00Z"})",
                   Fail("field CreateTime: invalid RFC 3339 time")),
          JsonFile("invalid Base64", EidFile(5005), R"({"PemCert":"QUJD!A=="})",
                   Fail("field PemCert: illegal base64 data")),
          JsonFile("a wrong type", EidFile(5006), R"({"PemPublicKey":[1,2]})",
                   Fail("field PemPublicKey: cannot decode JSON array as base64 string")),
      });
}

WatchedDir NetweaverStatusDir() {
  return SiblingStatusDir(
      kNetweaverStatusDir, UuidFile, [](int n) { return InstanceRecord<types::AppNetworkStatus>(n); },
      "handleAppNetworkStatusModify", NthUuid,
      {
          JsonFile("a wrong type", UuidFile(6001), R"({"OverlayNetworkList":{}})",
                   Fail("field OverlayNetworkList: cannot decode JSON object as array")),
          JsonFile("a value out of range", UuidFile(6002), R"({"AppNum":9223372036854775808})", Fail("field AppNum: ")),
          JsonFile("an invalid IP address", UuidFile(6003),
                   R"({"UnderlayNetworkList":[{"Mac":"x"}],"OverlayNetworkList":[{"EID":"::g"}]})",
                   Fail("field OverlayNetworkList[0].EID: invalid IP address")),
          JsonFile("a huge array", UuidFile(6004), testsupport::HugeArray("OverlayNetworkList", "{}"),
                   {"handleAppNetworkStatusModify for 00000000-0000-0000-0000-000000000000"}),
      });
}

WatchedDir VmrunnerStatusDir() {
  return SiblingStatusDir(
      kVmrunnerStatusDir, UuidFile, [](int n) { return InstanceRecord<types::DomainStatus>(n); },
      "handleDomainStatusModify", NthUuid,
      {
          JsonFile("a wrong type", UuidFile(7001), R"({"DomainId":"7"})",
                   Fail("field DomainId: cannot decode JSON string as int64")),
          JsonFile("an invalid UUID", UuidFile(7002),
                   R"({"UUIDandVersion":{"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430c"}})",
                   Fail("field UUIDandVersion.UUID: invalid UUID")),
          JsonFile("an invalid time", UuidFile(7003), R"({"LastErrTime":"2024-01-01T00:00:00+25:00"})",
                   Fail("field LastErrTime: invalid RFC 3339 time")),
          JsonFile("a huge array", UuidFile(7004), testsupport::HugeArray("DiskStatusList", R"({"ReadOnly":true})"),
                   {"handleDomainStatusModify for 00000000-0000-0000-0000-000000000000"}),
          JsonFile("disk paths that leave their directories", UuidFile(7005),
                   InstanceRecord<types::DomainStatus>(
                       7005, R"("DiskStatusList":[{"ImageSha256":"../../x","FileLocation":"/etc/shadow",)"
                             R"("ActiveFileLocation":"../../etc"}])"),
                   {"handleDomainStatusModify for " + NthUuid(7005)}),
      });
}

// How often the device network status "global" has been taken in so far.
size_t DeviceNetworkStatusesTaken() {
  const std::string out = Program::Output();
  size_t n = 0;
  for (size_t at = 0; (at = out.find("handleDNSModify done for global\n", at)) != std::string::npos; ++at) ++n;
  return n;
}

// The device network status directory: only "global" is served; the probe rewrites it.
WatchedDir DeviceNetworkStatusDir() {
  auto globalJson = [](int n) {
    return R"({"UplinkStatus":[{"IfName":"eth0","Free":true,"Addrs":["10.0.0.)" + std::to_string(n % 250) + R"("]}]})";
  };
  auto takenBefore = std::make_shared<std::map<int, size_t>>();  // by probe
  return {
      kDeviceNetworkStatusDir,
      [](int n) { return "device-" + std::to_string(n) + ".json"; },
      globalJson,
      [=](int n) {
        (*takenBefore)[n] = DeviceNetworkStatusesTaken();
        WriteRecord(std::string(kDeviceNetworkStatusDir) + "/global.json", globalJson(n));
      },
      [=](int n) { return DeviceNetworkStatusesTaken() > (*takenBefore)[n]; },
      {
          JsonFile("an invalid IP address", "device-8001.json",
                   R"({"UplinkStatus":[{"IfName":"eth0","Addrs":["10.0.0.256"]}]})",
                   Fail("field UplinkStatus[0].Addrs[0]: invalid IP address")),
          JsonFile("a wrong type", "device-8002.json", R"({"UplinkStatus":[{"Free":"yes"}]})",
                   Fail("field UplinkStatus[0].Free: cannot decode JSON string as bool")),
          JsonFile("a huge array as global", "global.json", testsupport::HugeArray("UplinkStatus", R"({"IfName":"x"})"),
                   {"handleDNSModify done for global"}),
      }};
}

// One case of the parameterised test: a watched directory, and where its common cases' numbers start.
struct WatchedDirCase {
  std::string name;
  int firstCommon;
  WatchedDir (*make)();
  friend void PrintTo(const WatchedDirCase& c, std::ostream* os) { *os << c.name; }
};

class HostileFilesInWatchedDirectory : public ProgramTest, public ::testing::WithParamInterface<WatchedDirCase> {};

// Files that a buggy or hostile peer could leave in a directory appsteward watches (the common
// cases and those of the directory's own record): each is logged, the agent goes on, nothing
// outside the agents' directories changes, and the next valid record of the same directory is
// served.
TEST_P(HostileFilesInWatchedDirectory, AreLoggedAndTheNextRecordIsServed) {
  fs::create_directories(kBait);
  const WatchedDir d = GetParam().make();
  const int first = GetParam().firstCommon;
  // The common cases first (their link targets are made now), then the directory's own.
  std::vector<HostileFile> cases =
      testsupport::CommonHostileFiles(d.valid(first), kBait, [&](int i) { return d.file(first + i); });
  std::erase_if(cases, [&](const HostileFile& c) {
    return std::find(d.notCommon.begin(), d.notCommon.end(), c.what) != d.notCommon.end();
  });
  cases.insert(cases.end(), d.only.begin(), d.only.end());
  StartAll();
  const testsupport::Tree before = testsupport::SnapshotTree({"/var/tmp", "/run"});

  int probe = 9000;
  for (const HostileFile& c : cases) {
    SCOPED_TRACE(d.dir + ": " + c.what);
    const std::string path = d.dir + "/" + c.file;
    c.plant(path);
    if (d.bringIn) d.bringIn(c.file);
    d.place(++probe);
    // A record near the size bound with a million list entries takes about a second to decode
    // and take in (more under a sanitizer): bounded work, no hang.
    ASSERT_TRUE(WaitFor([&] { return d.served(probe); }, 60s)) << "the next valid record is not served";
    EXPECT_TRUE(testsupport::HasLineWith(Program::Output(), testsupport::FillIn(c.logged, path, c.file)))
        << ::testing::PrintToString(testsupport::FillIn(c.logged, path, c.file));
    ASSERT_EQ(program.ExitStatus(), -1);
  }
  EXPECT_EQ(testsupport::ChangesOutside(
                before, testsupport::SnapshotTree({"/var/tmp", "/run"}),
                {"/var/tmp/appsteward", "/run/appsteward", "/var/tmp/keymint", "/run/keymint", "/var/tmp/netweaver",
                 "/run/netweaver", "/var/tmp/vmrunner", "/run/vmrunner", "/var/tmp/fetcher", "/run/fetcher",
                 "/var/tmp/imgcheck", "/run/imgcheck", Program::kOutput, kSiblingLog}),
            std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryWatchedDirectory, HostileFilesInWatchedDirectory,
                         ::testing::Values(WatchedDirCase{"Config", 100, ConfigDir},
                                           WatchedDirCase{"Status", 200, StatusDir},
                                           WatchedDirCase{"FetcherStatus", 300, FetcherStatusDir},
                                           WatchedDirCase{"ImgcheckStatus", 400, ImgcheckStatusDir},
                                           WatchedDirCase{"KeymintStatus", 500, KeymintStatusDir},
                                           WatchedDirCase{"NetweaverStatus", 600, NetweaverStatusDir},
                                           WatchedDirCase{"VmrunnerStatus", 700, VmrunnerStatusDir},
                                           WatchedDirCase{"DeviceNetworkStatus", 800, DeviceNetworkStatusDir}),
                         [](const ::testing::TestParamInfo<WatchedDirCase>& info) { return info.param.name; });

// The siblings' config directories are read back at start: hostile files left there by a buggy
// or hostile process are logged and left alone, the valid record beside them is taken, and the
// agent starts and serves.
TEST_F(ProgramTest, HostileFilesInSiblingConfigDirectoriesAreLoggedAtStart) {
  fs::create_directories(kBait);
  auto valid = [](auto record) { return record.EncodeJson(); };
  types::FetcherConfig fetcher;
  fetcher.Safename = "kept.sha";
  types::VerifyImageConfig imgcheck;
  imgcheck.Safename = "kept.sha";
  types::EIDConfig eid;
  eid.UUIDandVersion.UUID = *types::ParseUuid(NthUuid(1));
  eid.IID = 1;
  struct SiblingDir {
    std::string dir;
    std::string validFile, validJson;
    std::function<std::string(int)> file;
    std::vector<HostileFile> only;
  };
  // Read back at start, a failure is logged as the read-back's line with this text.
  auto fail = [](std::string text) { return std::vector<std::string>{std::move(text)}; };
  std::vector<SiblingDir> dirs = {
      {kFetcherConfigDir,
       "kept.sha.json",
       valid(fetcher),
       ImageFile,
       {JsonFile("a key that leaves its directory", "x.json", R"({"Safename":"../../../etc/x"})",
                 fail("the record is for ../../../etc/x")),
        JsonFile("an empty key", "y.json", R"({"Safename":""})", fail("the record is for \n")),
        JsonFile("a value out of range", ImageFile(190), R"({"Safename":"image-190.sha","RefCount":-1})",
                 fail("field RefCount: number -1 out of range"))}},
      {kImgcheckConfigDir,
       "kept.sha.json",
       valid(imgcheck),
       ImageFile,
       {JsonFile("a key with a slash", "z.json", R"({"Safename":"a/b"})", fail("the record is for a/b")),
        JsonFile("invalid Base64", ImageFile(290), R"({"Safename":"image-290.sha","ImageSignature":"@"})",
                 fail("field ImageSignature: illegal base64 data"))}},
      {kKeymintConfigDir,
       NthUuid(1) + ":1.json",
       valid(eid),
       EidFile,
       {JsonFile("a name that does not match its content", NthUuid(390) + ":1.json", valid(eid),
                 fail("the record is for " + NthUuid(1) + ":1"))}},
      {kNetweaverConfigDir,
       UuidFile(1),
       InstanceRecord<types::AppNetworkConfig>(1),
       UuidFile,
       {JsonFile("an invalid IP address", UuidFile(490),
                 InstanceRecord<types::AppNetworkConfig>(490, R"("OverlayNetworkList":[{"EID":"x"}])"),
                 fail("field OverlayNetworkList[0].EID: invalid IP address"))}},
      {kVmrunnerConfigDir,
       UuidFile(1),
       InstanceRecord<types::DomainConfig>(1),
       UuidFile,
       {JsonFile("a wrong type", UuidFile(590), InstanceRecord<types::DomainConfig>(590, R"("Memory":"1G")"),
                 fail("field Memory: cannot decode JSON string as int"))}},
  };
  int n = 0;
  for (SiblingDir& d : dirs) {
    fs::create_directories(d.dir);
    const int first = 100 * (++n);
    std::vector<HostileFile> cases =
        testsupport::CommonHostileFiles(d.validJson, kBait, [&](int i) { return d.file(first + i); });
    cases.insert(cases.end(), d.only.begin(), d.only.end());
    d.only = cases;
    for (const HostileFile& c : d.only) c.plant(d.dir + "/" + c.file);
    ASSERT_TRUE(types::WriteFileAtomic(d.dir + "/" + d.validFile, d.validJson, "earlier").ok());
  }
  const testsupport::Tree before = testsupport::SnapshotTree({kBait});
  StartAll();
  WriteConfig(OneImageConfig(NthUuid(9999), "1", "https://images/after.qcow2", false));
  ASSERT_TRUE(WaitFor([] { return Published(NthUuid(9999)).has_value(); }));
  const std::string out = Program::Output();
  for (const SiblingDir& d : dirs) {
    EXPECT_NE(out.find("Read back 1 config records from " + d.dir + "\n"), std::string::npos) << d.dir;
    for (const HostileFile& c : d.only) {
      SCOPED_TRACE(d.dir + ": " + c.what);
      const std::string path = d.dir + "/" + c.file;
      if (c.file[0] == '.') {  // a writer's temporary by its name: passed over
        EXPECT_EQ(out.find("Read back of " + path), std::string::npos);
        continue;
      }
      EXPECT_TRUE(testsupport::HasLineWith(out, {"Read back of " + path + " failed: ", c.logged[0]})) << c.logged[0];
    }
  }
  EXPECT_EQ(testsupport::SnapshotTree({kBait}), before) << "the links' targets are untouched";
  EXPECT_EQ(program.ExitStatus(), -1);
}

}  // namespace
}  // namespace appsteward::testing

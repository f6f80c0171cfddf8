// The appsteward program killed and started again over its own files, with scripted sibling
// doubles: instances kept, changed and deleted while it was down, and a status file system that
// fills up or turns read-only.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "appsteward/fixeddirs.h"
#include "appsteward/testing/programtest.h"
#include "tests/support/breakablefs.h"
#include "types/dirs.h"
#include "types/recordfile.h"

namespace appsteward::testing {
namespace {

// Killed and started again over its own files: an instance kept, one changed and one deleted
// while the agent was down, all on one shared image.
TEST_F(ProgramTest, ARestartKeepsControlOfEveryInstance) {
  const std::string url = "https://images/shared.qcow2";
  StartAll();
  for (const std::string& uuid : {kA, kB, kC}) WriteConfig(OneImageConfig(uuid, "1", url, true));
  for (const std::string& uuid : {kA, kB, kC}) {
    ASSERT_TRUE(WaitFor([&] { return Running(uuid); })) << uuid;
  }
  const std::string fetcherConfig = ConfigFilename(kFetcherConfigDir, types::UrlToSafename(url, "0123abcd"));
  const uint64_t refCount = ReadRecord<types::FetcherConfig>(fetcherConfig).RefCount;
  // Which references B holds depends on whether the image was already checked when B was
  // installed (then it asks no download); the restart must keep whatever it held.
  const auto bBefore = Published(kB);
  ASSERT_TRUE(bBefore);
  const bool bHeldFetcher = (*bBefore->StorageStatusList)[0]->HasFetcherRef;
  const bool bHeldImgcheck = (*bBefore->StorageStatusList)[0]->HasImgcheckRef;
  program.Stop();  // SIGKILL

  // While it is down: B gets a new version that stops it, C's config goes.
  WriteConfig(OneImageConfig(kB, "2", url, false));
  RemoveConfig(kC);
  Program again;
  again.Start();

  // C is taken apart: its status and every sibling record of it go.
  EXPECT_TRUE(WaitFor([&] { return !types::PathExists(StatusFilename(kC)); }));
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& path : SiblingRecords()) {
      if (path.find(kC) != std::string::npos) return false;
    }
    return true;
  })) << ::testing::PrintToString(SiblingRecords());
  // B runs no more, under version 2, with the references and the EID it held.
  ASSERT_TRUE(WaitFor([&] {
    auto s = Published(kB);
    return s && !s->Activated && s->UUIDandVersion.Version == "2" && s->State == types::SwStateInstalled;
  }));
  auto b = Published(kB);
  EXPECT_EQ((*b->StorageStatusList)[0]->HasFetcherRef, bHeldFetcher);
  EXPECT_EQ((*b->StorageStatusList)[0]->HasImgcheckRef, bHeldImgcheck);
  EXPECT_TRUE(bHeldImgcheck);
  EXPECT_TRUE((*b->EIDList)[0]->EID.present());
  EXPECT_FALSE(types::PathExists(ConfigFilename(kNetweaverConfigDir, kB)));
  // Nothing was asked twice: the shared image's count is still the first run's.
  EXPECT_EQ(ReadRecord<types::FetcherConfig>(fetcherConfig).RefCount, refCount);

  // A, kept through the restart, is deleted cleanly; the image stays for B, then goes with it.
  RemoveConfig(kA);
  EXPECT_TRUE(WaitFor([&] { return !types::PathExists(StatusFilename(kA)); }));
  EXPECT_TRUE(WaitFor([&] { return !types::PathExists(ConfigFilename(kKeymintConfigDir, kA + ":1")); }));
  if (bHeldFetcher) {
    EXPECT_TRUE(types::PathExists(fetcherConfig));
  }
  EXPECT_TRUE(types::PathExists(ConfigFilename(kImgcheckConfigDir, types::UrlToSafename(url, "0123abcd"))));
  RemoveConfig(kB);
  EXPECT_TRUE(WaitFor([&] { return !types::PathExists(StatusFilename(kB)); }));
  EXPECT_TRUE(WaitFor([] { return SiblingRecords().empty(); })) << ::testing::PrintToString(SiblingRecords());
  EXPECT_EQ(ListDir(kStatusDir), std::vector<std::string>{});
  EXPECT_EQ(again.ExitStatus(), -1);
}

// A config deleted while the agent was down is taken apart from what the siblings still hold:
// the deletion pass is served only after their first scans, so a domain that still runs keeps
// the instance's network and images until vmrunner reports it gone.
TEST_F(ProgramTest, AConfigDeletedWhileDownWaitsForWhatTheSiblingsStillHold) {
  const std::string url = "https://images/held.qcow2";
  StartAll();
  WriteConfig(OneImageConfig(kA, "1", url, true));
  ASSERT_TRUE(WaitFor([&] { return Running(kA); }));
  program.Stop();    // SIGKILL
  siblings.reset();  // the siblings stop answering; their records stay
  RemoveConfig(kA);
  Program again;
  again.Start();

  ASSERT_TRUE(WaitFor([] { return !types::PathExists(ConfigFilename(kVmrunnerConfigDir, kA)); }));
  ASSERT_TRUE(WaitFor([] { return Program::Output().find("ReleaseUnclaimed done") != std::string::npos; }));
  const std::string safename = types::UrlToSafename(url, "0123abcd");
  EXPECT_TRUE(types::PathExists(ConfigFilename(kNetweaverConfigDir, kA)));
  EXPECT_TRUE(types::PathExists(ConfigFilename(kFetcherConfigDir, safename)));
  EXPECT_TRUE(types::PathExists(ConfigFilename(kImgcheckConfigDir, safename)));
  EXPECT_TRUE(types::PathExists(ConfigFilename(kKeymintConfigDir, kA + ":1")));
  EXPECT_TRUE(types::PathExists(StatusFilename(kA)));
  std::string out = Program::Output();
  EXPECT_LT(At(out, "Sibling status scans done; handling config"), At(out, "handleDelete({" + kA + " 1})"));
  EXPECT_EQ(again.ExitStatus(), -1);
}

// A full or read-only file system under the status directory ends the agent with the write's
// line and leaves every record whole; once the condition clears, a restart serves what was missed.
TEST_F(ProgramTest, AFullOrReadOnlyStatusFileSystemEndsTheAgentAndARestartConverges) {
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "full");
    TearDown();
    SetUp();
    ASSERT_TRUE(types::PrepareDirectory(kStatusDir, true).ok());
    testsupport::BreakableFileSystem statusFs(kStatusDir);
    ASSERT_TRUE(statusFs.Mounted());
    program = Program();
    StartAll();
    WriteConfig(OneImageConfig(kA, "1", "https://images/a.qcow2", true));
    ASSERT_TRUE(WaitFor([&] { return Running(kA); }));
    const std::string before = ReadFile(StatusFilename(kA));

    ASSERT_TRUE(statusFs.Break(readOnly)) << std::strerror(errno);
    WriteConfig(OneImageConfig(kB, "1", "https://images/b.qcow2", true));
    ASSERT_TRUE(WaitFor([&] { return program.ExitStatus() >= 0; }));
    EXPECT_EQ(program.ExitStatus(), 1);
    EXPECT_NE(Program::Output().find(StatusFilename(kB) + "\n"), std::string::npos) << Program::Output();
    // Nothing half written: A's record is whole, no temporary left, and B's is absent or, when a
    // first write of it still found room on the full file system before a later one failed, a
    // whole record of that moment.
    EXPECT_EQ(ReadFile(StatusFilename(kA)), before);
    if (readOnly) {
      EXPECT_FALSE(types::PathExists(StatusFilename(kB)));
    } else if (types::PathExists(StatusFilename(kB))) {
      EXPECT_TRUE(Published(kB).has_value()) << ReadFile(StatusFilename(kB));
    }
    for (const std::string& name : ListDir(kStatusDir)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;

    ASSERT_TRUE(statusFs.Mend());
    Program again;
    again.Start();
    ASSERT_TRUE(WaitFor([&] {
      auto a = Published(kA);
      auto b = Published(kB);
      return a && a->Activated && b && b->Activated;
    }));
    // A's image was not asked for again.
    EXPECT_EQ(ReadRecord<types::FetcherConfig>(
                  ConfigFilename(kFetcherConfigDir, types::UrlToSafename("https://images/a.qcow2", "0123abcd")))
                  .RefCount,
              1u);
    EXPECT_EQ(again.ExitStatus(), -1);
    again.Stop();
    program.Stop();
    siblings.reset();
    ::umount(kStatusDir);
  }
}

}  // namespace
}  // namespace appsteward::testing

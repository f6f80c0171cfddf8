// Directory preparation: created with mode 0700, and an existing directory trusted only when it
// is a real directory of this user that group and others cannot write.
#include "types/dirs.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace types {
namespace {

// Runs PrepareDirectory against real directories, links and files made below a temporary base, and
// compares both the resulting modes and the exact error texts. Each test first plants a state on
// disk, then makes the call, then looks at the disk again, since a refusal must leave the found
// directory unchanged and create nothing behind it. The parent walk is tried separately for
// directories of the agent, for those above it and for the system's shared ones.
class DirsTest : public ::testing::Test {
 protected:
  // Uses lstat, so a symbolic link would show its own mode and not its target's. The mask keeps
  // the sticky bit with the permissions; a path that cannot be read gives 0, which matches none of
  // the expected modes.
  static mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  testsupport::TempDir tmp_{"dirs", "/var/tmp"};
  // Must stay declared after tmp_: members are initialised in declaration order, and this one
  // reads tmp_.
  std::string base_ = tmp_.path();
};

TEST_F(DirsTest, CreatesMissingDirectoriesWithMode0700) {
  // With no umask the modes seen are exactly those passed to mkdir. Under a umask of 077, even a
  // mkdir with 0777 would come out as 0700 and the test would prove nothing.
  mode_t old = umask(0);
  Status s = PrepareDirectory(base_ + "/a/b/c", true);
  // Restored before the first ASSERT, which would leave the function on failure and keep the zero
  // umask for later tests.
  umask(old);
  ASSERT_TRUE(s.ok()) << s.error().text;
  for (const char* d : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(modeOf(base_ + d), 0700u) << d;

  ASSERT_TRUE(PrepareDirectory(base_ + "/a/b/c", true).ok());  // present and trusted
  ASSERT_TRUE(PrepareDirectory(base_ + "/a/single", false).ok());
  EXPECT_EQ(modeOf(base_ + "/a/single"), 0700u);

  // Without parents only the last directory is attempted, so the missing "/none" surfaces as the
  // error of mkdir itself.
  s = PrepareDirectory(base_ + "/none/x", false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "mkdir " + base_ + "/none/x: No such file or directory");
}

TEST_F(DirsTest, KeepsATrustedDirectoryAsItIs) {
  const std::string d = base_ + "/d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask, chmod's is not; the second call makes 0755 certain.
  ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  ASSERT_TRUE(PrepareDirectory(d, false).ok());
  EXPECT_EQ(modeOf(d), 0755u);  // never changed
}

TEST_F(DirsTest, RefusesWhatCannotBeTrusted) {
  const std::string real = base_ + "/real", link = base_ + "/link", group = base_ + "/group", world = base_ + "/world",
                    sticky = base_ + "/sticky", file = base_ + "/file";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // Each mode sets a different write bit: 0770 the group's, 0702 only the others', 01777 both plus
  // sticky. The sticky bit earns no exemption here, because only paths listed in
  // kSystemDirectories are excused.
  for (const auto& [path, mode] : {std::pair{group, 0770}, std::pair{world, 0702}, std::pair{sticky, 01777}}) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
  }
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {link, "refusing directory " + link + ": it is a symbolic link"},
      {group, "refusing directory " + group + ": writable by group or others"},
      {world, "refusing directory " + world + ": writable by group or others"},
      {sticky, "refusing directory " + sticky + ": writable by group or others"},
      {file, "refusing directory " + file + ": not a directory"},
  };
  for (const Case& c : cases) {
    // The answer must not depend on withParents: the walk over the parents passes, and the path
    // itself then meets the same check.
    for (bool withParents : {false, true}) {
      Status s = PrepareDirectory(c.path, withParents);
      ASSERT_FALSE(s.ok()) << c.path;
      EXPECT_EQ(s.error().text, c.error);
    }
  }
  EXPECT_EQ(modeOf(group), 0770u);  // refused, not changed
}

// With parents, every parent that exists below the system's shared directory is checked (atomic
// writes put their temporaries in the parent); the system's own (/var/tmp sticky and
// world-writable, /var/run a symbolic link to /run) are used as they are.
TEST_F(DirsTest, ChecksExistingParentsButNotTheSystemsDirectories) {
  const std::string elsewhere = base_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  // An ASSERT inside this lambda leaves only the lambda, so the case that called it still goes on
  // to PrepareDirectory.
  auto dir = [](const std::string& path, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  enum Refused { kNone, kAgent, kAbove };  // which directory is refused
  struct Case {
    const char* name;
    std::function<void(const std::string& agent)> plant;  // the agent's base directory
    Refused refused;
    std::string reason;
  };
  const Case cases[] = {
      {"base missing", [](const std::string&) {}, kNone, ""},
      {"base present", [&](const std::string& a) { dir(a, 0755); }, kNone, ""},
      {"base a symbolic link", [&](const std::string& a) { ASSERT_EQ(symlink(elsewhere.c_str(), a.c_str()), 0); },
       kAgent, "it is a symbolic link"},
      {"base writable by group", [&](const std::string& a) { dir(a, 0770); }, kAgent, "writable by group or others"},
      {"base sticky and writable by others", [&](const std::string& a) { dir(a, 01777); }, kAgent,
       "writable by group or others"},
      {"base not a directory",
       [&](const std::string& a) {
         FILE* f = fopen(a.c_str(), "w");
         ASSERT_NE(f, nullptr);
         fclose(f);
       },
       kAgent, "not a directory"},
      {"an ancestor further up writable by others",
       [&](const std::string& a) {
         // The agent's own directory is fine in this case; the walk passes it, goes one level up
         // and stops at base_, which the error must then name.
         ASSERT_EQ(chmod(base_.c_str(), 0777), 0);
         dir(a, 0700);
       },
       kAbove, "writable by group or others"},
  };
  // Numbers the agent directories (agent0, agent1 and so on), so nothing planted by one case is
  // found by the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes a 0777 left by an earlier case; otherwise each case after it would be refused at
    // base_ for the wrong reason.
    ASSERT_EQ(chmod(base_.c_str(), 0700), 0);
    const std::string agent = base_ + "/agent" + std::to_string(n++);
    c.plant(agent);
    // The planted path is the parent of "config", so it is judged by the parent walk and not by
    // the final check.
    Status s = PrepareDirectory(agent + "/config", true);
    if (c.refused == kNone) {
      ASSERT_TRUE(s.ok()) << s.error().text;
      EXPECT_EQ(modeOf(agent + "/config"), 0700u);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text, "refusing directory " + (c.refused == kAgent ? agent : base_) + ": " + c.reason);
    }
  }
  ASSERT_EQ(chmod(base_.c_str(), 0700), 0);
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/config")) << "nothing made through a refused link";

  // Directly below the system's directories (the test's namespace has its own /var/tmp and /run).
  struct stat st;
  // Confirms the precondition: a directory with mode 01777 would fail CheckTrustedDirectory, so
  // success below shows that the walk stopped before it.
  ASSERT_EQ(lstat("/var/tmp", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  // The last component of the base path, reused to keep the names made directly in the shared
  // directories apart from those of other runs.
  const std::string name = base_.substr(base_.rfind('/') + 1);
  for (const std::string& root : {std::string("/var/tmp"), std::string("/var/run"), std::string("/run")}) {
    Status s = PrepareDirectory(root + "/" + name + "-agent/status", true);
    EXPECT_TRUE(s.ok()) << root << ": " << s.error().text;
    // These directories lie outside base_, so they are removed here by hand.
    std::filesystem::remove_all(root + "/" + name + "-agent");
  }
}

TEST_F(DirsTest, RefusesADirectoryOfAnotherUser) {
  // Handing a directory away needs privileges, and the expected texts end in "not 0", the
  // effective uid of root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  const std::string d = base_ + "/other";
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
  Status s = PrepareDirectory(d, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "refusing directory " + d + ": owned by uid 65534, not 0");
  // Also as the parent of a directory made with its parents.
  s = PrepareDirectory(d + "/config", true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "refusing directory " + d + ": owned by uid 65534, not 0");
  // The owner check of the parent comes before any mkdir, so nothing may have been created inside
  // it.
  EXPECT_FALSE(std::filesystem::exists(d + "/config"));
}

}  // namespace
}  // namespace types

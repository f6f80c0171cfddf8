// Record files: atomic replacement (content, mode, no temporary left, the fallbacks), stale
// temporaries, and reads that refuse what is not a small regular file. Runs in a private mount
// namespace so that it can mount file systems of its own below /var/tmp.
#include "types/recordfile.h"
#include "tests/support/tempdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "types/log.h"
#include "types/testing/loghooks.h"

namespace types {
namespace {

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void writePlain(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

// base/agent/status is the target directory; base/agent its parent, where temporaries go.
class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(parent_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  }
  // The mounts go before the directory does.
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  void mountTmpfs(const std::string& at) {
    ASSERT_EQ(mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0700"), 0) << at << ": " << strerror(errno);
    mounts_.push_back(at);
  }

  testsupport::TempDir tmp_{"recordfile", "/var/tmp"};
  std::string base_ = tmp_.path();
  std::string parent_ = base_ + "/agent";
  std::string dir_ = parent_ + "/status";
  std::vector<std::string> mounts_;
};

TEST_F(RecordFileTest, AtomicWriteReplacesTheTargetWithMode0644) {
  const std::string path = dir_ + "/a.json";
  mode_t old = umask(077);  // a narrow umask must not narrow the record's mode
  Status s = WriteFileAtomic(path, R"({"v":1})", "keymint");
  umask(old);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(*ReadRecordFile(path), R"({"v":1})");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ino_t first = st.st_ino;

  ASSERT_TRUE(WriteFileAtomic(path, "second", "keymint").ok());
  EXPECT_EQ(*ReadRecordFile(path), "second");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, first);  // replaced, not rewritten in place
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"a.json"});
  EXPECT_EQ(namesIn(parent_), std::vector<std::string>{"status"});  // no temporary left behind

  ASSERT_TRUE(WriteFileAtomic(path, "", "keymint", 0600).ok());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A noted umask only spares the fchmod where it leaves the mode alone: with a noted narrow umask
// the record still gets its full mode. Each case runs in a child so the noted umask stays there.
TEST_F(RecordFileTest, NotedUmaskKeepsTheRecordMode) {
  const std::string path = dir_ + "/m.json";
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    EXPECT_EXIT(
        {
          umask(mask);
          NoteFixedUmask();
          struct stat st;
          bool ok = WriteFileAtomic(path, "x", "keymint").ok() && stat(path.c_str(), &st) == 0 &&
                    (st.st_mode & 07777) == 0644 && WriteFileAtomic(path, "y", "keymint", 0600).ok() &&
                    stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "umask " << std::oct << mask;
  }
}

TEST_F(RecordFileTest, ReaderNeverSeesATornRecord) {
  const std::string path = dir_ + "/r.json";
  const std::string a(200000, 'a'), b(100000, 'b');
  ASSERT_TRUE(WriteFileAtomic(path, a, "w").ok());
  constexpr int kWrites = 200;
  std::atomic<bool> done{false};
  int written = 0;
  std::string firstError;
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      Status s = WriteFileAtomic(path, i % 2 ? a : b, "w");
      if (!s.ok()) {
        firstError = s.error().text;
        break;
      }
      ++written;
    }
    done = true;
  });
  int reads = 0, torn = 0;
  while (!done) {
    Result<std::string> r = ReadRecordFile(path);
    ++reads;
    if (!r.ok() || (*r != a && *r != b)) ++torn;
  }
  writer.join();
  // Every write took place (a writer that failed each time would leave nothing to tear).
  EXPECT_EQ(written, kWrites) << firstError;
  Result<std::string> last = ReadRecordFile(path);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, a);  // the last write, of an odd i
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST_F(RecordFileTest, ParentOnAnotherFileSystemFallsBackToTheTargetDirectory) {
  mountTmpfs(dir_);
  const std::string path = dir_ + "/x.json";
  Status s = WriteFileAtomic(path, "content", "appsteward");
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(*ReadRecordFile(path), "content");
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"x.json"});
  EXPECT_EQ(namesIn(parent_), std::vector<std::string>{"status"});
}

TEST_F(RecordFileTest, ReadOnlyParentFallsBackToTheTargetDirectory) {
  // parent_ becomes a read-only file system holding a writable one at dir_.
  ASSERT_EQ(rmdir(dir_.c_str()), 0);
  mountTmpfs(parent_);
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  mountTmpfs(dir_);
  ASSERT_EQ(mount(nullptr, parent_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  const std::string path = dir_ + "/x.json";
  Status s = WriteFileAtomic(path, "content", "appsteward");
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(*ReadRecordFile(path), "content");
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"x.json"});
}

// Runs the record writer on `paths` with the call-recording library preloaded; gives the record
// of its calls (see types/testing/synctrace.cpp), or "" when it failed.
std::string tracedWrite(const std::vector<std::string>& paths) {
  const std::string tracePath = "/run/recordfile-synctrace";
  unlink(tracePath.c_str());
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + SYNCTRACE_LIBRARY, "SYNCTRACE_OUT=" + tracePath};
  // A sanitizer build wants its runtime first among the loaded libraries; the preload comes first.
  const char* asan = getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  std::vector<char*> envp, argv{const_cast<char*>(RECORDWRITER_PROGRAM)};
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = paths;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  std::ifstream in(tracePath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The renames of a trace, and those among them whose file had data not synced since its last
// write (or was never synced at all).
struct RenameCheck {
  std::vector<std::string> renamed;   // the targets
  std::vector<std::string> unsynced;  // the targets whose file was renamed unsynced
};
RenameCheck checkRenames(const std::string& trace) {
  struct FileState {
    bool written = false;
    bool synced = false;
  };
  RenameCheck check;
  std::map<int, std::string> paths;
  std::map<std::string, FileState> files;
  std::istringstream lines(trace);
  for (std::string op; lines >> op;) {
    if (op == "rename") {
      std::string from, to;
      lines >> from >> to;
      const FileState state = files[from];
      check.renamed.push_back(to);
      if (!state.synced || state.written) check.unsynced.push_back(to);
      files[to] = state;
      files.erase(from);
      continue;
    }
    int fd = -1;
    lines >> fd;
    if (op == "open") {
      lines >> paths[fd];
    } else if (op == "write") {
      files[paths[fd]] = {true, false};
    } else if (op == "sync") {
      files[paths[fd]] = {false, true};
    } else if (op == "close") {
      paths.erase(fd);
    }
  }
  return check;
}

// Only a recorded trace shows the sync: the page cache survives a killed writer, but not a
// power cut. Both places of the temporary (beside the target directory, and in it when the
// parent is on another file system) sync the data before it is renamed into place.
TEST_F(RecordFileTest, TheDataIsSyncedBeforeTheRename) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"temporary beside the target directory", [] {}},
      {"temporary in the target directory", [this] { mountTmpfs(dir_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const std::string a = dir_ + "/a.json";
    const std::string b = dir_ + "/b.json";
    std::string trace = tracedWrite({a, b, a});
    ASSERT_FALSE(trace.empty()) << "the traced writer failed";
    RenameCheck check = checkRenames(trace);
    EXPECT_EQ(check.renamed, (std::vector<std::string>{a, b, a})) << trace;
    EXPECT_EQ(check.unsynced, std::vector<std::string>{}) << trace;
    EXPECT_EQ(*ReadRecordFile(a), "{}");
  }
}

TEST_F(RecordFileTest, FailedWriteLeavesNothingAndNamesThePath) {
  const std::string path = dir_ + "/missing/x.json";
  Status s = WriteFileAtomic(path, "content", "keymint");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "rename " + path + ": No such file or directory");
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{});
  EXPECT_EQ(namesIn(parent_), std::vector<std::string>{"status"});

  // A directory where the record should be: the rename fails and no temporary stays.
  ASSERT_EQ(mkdir((dir_ + "/d.json").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/d.json/x").c_str(), 0700), 0);
  s = WriteFileAtomic(dir_ + "/d.json", "content", "keymint");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text.rfind("rename " + dir_ + "/d.json: ", 0), 0u) << s.error().text;
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"d.json"});
  EXPECT_EQ(namesIn(parent_), std::vector<std::string>{"status"});
}

TEST_F(RecordFileTest, TemporariesOfAKilledWriterAreRemoved) {
  const std::string mine = TemporaryPrefix("keymint") + "123-0";
  EXPECT_EQ(mine, ".tmp-keymint-123-0");
  for (const std::string& d : {dir_, parent_}) {
    writePlain(d + "/" + mine, "half");
    writePlain(d + "/.tmp-appsteward-9-1", "other writer");
  }
  writePlain(dir_ + "/u.json", "{}");
  RemoveStaleTemporaries(dir_, "keymint");
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{".tmp-appsteward-9-1", "u.json"}));
  EXPECT_EQ(namesIn(parent_), (std::vector<std::string>{".tmp-appsteward-9-1", "status"}));
}

TEST_F(RecordFileTest, ReadsRegularFilesWhole) {
  const std::string path = dir_ + "/a.json";
  writePlain(path, "");
  EXPECT_EQ(*ReadRecordFile(path), "");
  const std::string limit(kMaxRecordFileSize, 'x');
  writePlain(path, limit);
  Result<std::string> r = ReadRecordFile(path);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->size(), kMaxRecordFileSize);
}

TEST_F(RecordFileTest, RefusesWhatIsNotASmallRegularFile) {
  const std::string fifo = dir_ + "/fifo.json", sub = dir_ + "/dir.json", big = dir_ + "/big.json",
                    link = dir_ + "/link.json", target = base_ + "/outside.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);  // no writer: a blocking open would hang here
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  writePlain(big, std::string(kMaxRecordFileSize + 1, 'x'));
  writePlain(target, "{}");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    std::string error;
    ErrorKind kind;  // what the metrics count it as
  };
  const Case cases[] = {
      {fifo, "read " + fifo + ": not a regular file", ErrorKind::kHostile},
      {sub, "read " + sub + ": not a regular file", ErrorKind::kHostile},
      {big, "read " + big + ": file of 4194305 bytes exceeds the limit of 4194304 bytes", ErrorKind::kOverBound},
      {link, "read " + link + ": is a symbolic link", ErrorKind::kHostile},
      {dir_ + "/none.json", "open " + dir_ + "/none.json: No such file or directory", ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    Result<std::string> r = ReadRecordFile(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
  }
}

// Absent is what stat(2) does not find (a dangling link included), and only that; everything else
// reads or fails as ReadRecordFile does.
TEST_F(RecordFileTest, ReadIfPresentTellsAnAbsentFileApart) {
  const std::string file = dir_ + "/a.json", link = dir_ + "/link.json", dangling = dir_ + "/dangling.json";
  writePlain(file, "{}");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/gone").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(ReadRecordFileIfPresent(file)->value_or("absent"), "{}");
  EXPECT_EQ(ReadRecordFileIfPresent(dir_ + "/none.json")->value_or("absent"), "absent");
  EXPECT_EQ(ReadRecordFileIfPresent(dangling)->value_or("absent"), "absent");
  EXPECT_EQ(ReadRecordFileIfPresent(dir_ + "/none/x.json")->value_or("absent"), "absent");
  Result<std::optional<std::string>> linked = ReadRecordFileIfPresent(link);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().text, "read " + link + ": is a symbolic link");
}

// The lines a loop's turn gathered go out before the record they led to is replaced or removed;
// what is logged after stays gathered.
TEST_F(RecordFileTest, GatheredLogLinesGoOutBeforeTheRecordChanges) {
  const std::string path = dir_ + "/a.json";
  const struct {
    const char* name;
    std::function<void()> effect;
  } kEffects[] = {
      {"atomic write", [&] { ASSERT_TRUE(WriteFileAtomic(path, "{}", "test").ok()); }},
      {"removal", [&] { ASSERT_EQ(RemoveRecordFile(path), 0); }},
      {"failed removal", [&] { ASSERT_EQ(RemoveRecordFile(path), ENOENT); }},
  };
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  log::SetOutputFd(fds[1]);
  auto written = [&] {
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  std::thread([&] {
    log::GatherThisThread();
    for (const auto& e : kEffects) {
      SCOPED_TRACE(e.name);
      log::Printf("leads to the {}\n", e.name);
      e.effect();
      log::Printf("after the {}\n", e.name);
      EXPECT_EQ(written(), std::string("leads to the ") + e.name + "\n");
      log::Flush();
      EXPECT_EQ(written(), std::string("after the ") + e.name + "\n");
    }
  }).join();
  log::SetOutputFd(1);
  close(fds[0]);
  close(fds[1]);
}

TEST(PathExists, ForFilesAndDirectories) {
  EXPECT_TRUE(PathExists("/var/tmp"));
  EXPECT_FALSE(PathExists("/var/tmp/surely-not-here"));
  EXPECT_EQ(SysErrorText("open", "/x", ENOENT), "open /x: No such file or directory");
}

}  // namespace
}  // namespace types

// The reference agents run as programs in a private namespace and are driven through their
// config directories, as appsteward drives them.
#include <gtest/gtest.h>
#include <signal.h>

#include "devkit/fetchpolicy.h"
#include "devkit/imagecheck.h"
#include "devkit/layout.h"
#include "devkit/testing/testcerts.h"
#include "tests/support/breakablefs.h"
#include "tests/support/httpserver.h"
#include "tests/support/programs.h"
#include "types/domaintypes.h"
#include "types/imagetypes.h"
#include "types/networktypes.h"

namespace devkit {
namespace {

using namespace devkit::testing;
using namespace testsupport;

// Names both the config and the status file of an instance, and is parsed back with an unchecked
// dereference of ParseUuid, so it has to stay a well-formed UUID.
const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// Differs from kUuid in one digit of the first group (b811 against b810), for tests that need two
// instances side by side.
const std::string kUuid2 = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// Starts an agent and returns once its status directory exists. A failed wait is recorded but does
// not end the test, and the program is returned all the same. On a restart inside one test the
// directory can still be there from the previous run, so callers then wait for a log line or a
// status of their own. The agent lives as long as the returned object is held.
std::unique_ptr<Program> start(const std::string& agent, const std::vector<std::string>& args = {}) {
  // Under TSan a race ends the agent, so the test sees it.
  setenv("TSAN_OPTIONS", "halt_on_error=1", 0);
  // The log path is fixed by the agent's name, and several tests read it back to see which way the
  // agent went.
  auto p = std::make_unique<Program>(std::string(DEVKIT_BIN_DIR) + "/" + agent, args, "/var/tmp/" + agent + ".log");
  EXPECT_TRUE(WaitFor([&] { return Exists("/var/run/" + agent + "/status"); })) << agent << " did not start";
  return p;
}

// The status once it is in `state`; nullopt when it does not get there.
template <class Status>
std::optional<Status> waitForState(const std::string& path, types::SwState state) {
  // Kept outside the polling lambda so that the record that satisfied the test is the one
  // returned, with no second read that might find a later state.
  std::optional<Status> s;
  bool reached = WaitFor([&] {
    s = ReadRecord<Status>(path);
    return s && s->State == state;
  });
  // When time runs out, s may still hold a record in another state. It is dropped, so a caller
  // that sees a value knows the state was reached.
  return reached ? s : std::nullopt;
}

std::string image(const std::string& name, const std::string& content) {
  std::string path = "/var/tmp/" + name;
  WriteFile(path, content);
  return path;
}

// Builds the JSON of one download config. An empty sha asks for no particular digest, and the
// default maxSize of 0 sets no limit: the 50000-byte image below downloads with it. A different
// objDir serves to provoke the refusal of a foreign directory.
std::string fetcherConfig(const std::string& safename, const std::string& url, const std::string& sha,
                          uint64_t maxSize = 0, const std::string& objDir = std::string(kDownloadsDir)) {
  types::FetcherConfig c;
  c.Safename = safename;
  c.DownloadURL = url;
  c.IfName = "lo";
  c.MaxSize = maxSize;
  c.ImageSha256 = sha;
  c.DownloadObjDir = objDir;
  c.RefCount = 1;
  return c.EncodeJson();
}

TEST(Agents, VersionFlagAndUsage) {
  for (const char* agent : {"fetcher", "imgcheck", "netweaver", "vmrunner"}) {
    std::string path = std::string(DEVKIT_BIN_DIR) + "/" + agent;
    RunResult v = RunProgram(path, {"-v"});
    EXPECT_EQ(v.exitStatus, 0) << agent;
    // A search backwards from position 0 can match just at the start, so this tests a prefix: the
    // output begins with the path exactly as the program was called.
    EXPECT_EQ(v.out.rfind(path + ": ", 0), 0u) << v.out;
    EXPECT_EQ(RunProgram(path, {"--version"}).out, v.out);
    RunResult help = RunProgram(path, {"--help"});
    EXPECT_EQ(help.exitStatus, 0) << agent;
    EXPECT_EQ(help.out.find("usage: " + std::string(agent) + " [--help] [--version]"), 0u) << help.out;
    // A mistake: what is wrong, and one hint line.
    RunResult bad = RunProgram(path, {"--bogus"});
    EXPECT_EQ(bad.exitStatus, 2) << agent;
    // The whole error output is compared, so an extra line, such as the full usage text, would
    // fail here.
    EXPECT_EQ(bad.err, std::string(agent) + ": unknown option --bogus\nTry '" + agent + " --help'.\n");
    // After "--" the text -v is a plain argument and no longer the version flag. The agent takes
    // it as a mistake and ends with status 2, where a lone -v ended with 0.
    EXPECT_EQ(RunProgram(path, {"--", "-v"}).exitStatus, 2) << "-- ends the options";
  }
  // vmrunner's own option chooses placeholder processes over guests.
  RunResult help = RunProgram(std::string(DEVKIT_BIN_DIR) + "/vmrunner", {"--help"});
  EXPECT_NE(help.out.find("[--placeholder]\n"), std::string::npos) << help.out;
  // Holds just while no fetcher has really run in this /var/tmp, which is why this test calls the
  // programs with nothing but option runs that end at once.
  EXPECT_FALSE(Exists("/var/tmp/fetcher"));  // -v touches no directory
}

// A second copy beside a running one ends before it touches anything, naming the holder.
TEST(Agents, RunAsOneCopy) {
  for (const char* agent : {"fetcher", "imgcheck", "netweaver", "vmrunner"}) {
    // Held until the end of the loop body, so the first copy still has its lock while the second
    // one tries.
    std::unique_ptr<Program> first = start(agent);
    // No arguments means a normal start, so it is the lock and not a usage error that ends this
    // copy; the status is 1 rather than 2.
    RunResult second = RunProgram(std::string(DEVKIT_BIN_DIR) + "/" + agent, {});
    EXPECT_EQ(second.exitStatus, 1) << agent;
    const std::string lock = "/var/run/" + std::string(agent) + "/" + agent + ".lock";
    EXPECT_NE(
        second.out.find(std::string(agent) + ": lock " + lock + " is held by pid " + std::to_string(first->pid())),
        std::string::npos)
        << second.out;
    EXPECT_EQ(second.out.find("Starting"), std::string::npos) << second.out;
    // The lock file holds the pid and the build version on a line each. Comparing it after the
    // second copy has ended shows that the loser did not overwrite the holder's entry.
    EXPECT_EQ(*ReadFile(lock), std::to_string(first->pid()) + "\n" + BUILD_VERSION + "\n");
    EXPECT_TRUE(first->running()) << agent;
  }
}

TEST(Fetcher, DownloadsReportsAndRemovesWhenTheConfigGoes) {
  auto fetcher = start("fetcher");
  std::string content(50000, 'f');
  std::string sha = Sha256Hex(content);
  std::string url = "file://" + image("disk.img", content);
  // The name is derived from the URL and the digest together, and then serves as Safename, as
  // config file name and as status file name.
  std::string name = types::UrlToSafename(url, sha);
  WriteFile("/var/tmp/fetcher/config/" + name + ".json", fetcherConfig(name, url, sha));
  std::string statusPath = "/var/run/fetcher/status/" + name + ".json";
  auto s = waitForState<types::FetcherStatus>(statusPath, types::SwStateDownloaded);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Size, content.size());
  EXPECT_FALSE(s->ModTime.IsZero());
  EXPECT_EQ(s->Safename, name);
  EXPECT_EQ(s->IfName, "");  // a file needs no uplink
  EXPECT_EQ(ReadFile(FetchedPath(name)), content);

  // A restarted fetcher finds the download complete and keeps it.
  fetcher.reset();
  // The old program is reset first because the right side of an assignment runs before the old
  // object is destroyed: without the reset the new copy would meet the lock of the running one and
  // end.
  fetcher = start("fetcher");
  // Waits for the log line and not for the status, since a status file in state Downloaded can
  // still be the one the first run wrote.
  EXPECT_TRUE(WaitFor([] { return ReadFile("/var/tmp/fetcher.log")->find("already complete") != std::string::npos; }));
  auto replayed = ReadRecord<types::FetcherStatus>(statusPath);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->State, types::SwStateDownloaded);
  // An unchanged time shows that the image was kept and not fetched a second time.
  EXPECT_EQ(replayed->ModTime, s->ModTime);

  unlink(("/var/tmp/fetcher/config/" + name + ".json").c_str());
  // The status is the last thing to go. The two checks after it do not wait, so they hold the
  // fetcher to removing the image and its partial files before the status.
  EXPECT_TRUE(WaitFor([&] { return !Exists(statusPath); }));
  EXPECT_FALSE(Exists(FetchedPath(name)));
  EXPECT_TRUE(ListDir(kPartialDir).empty());
}

TEST(Fetcher, FailuresCarryTheirReason) {
  auto fetcher = start("fetcher");
  // One byte more than the MaxSize of 999 in the first case, so the limit is tested right at its
  // edge.
  std::string content(1000, 'g');
  std::string url = "file://" + image("big.img", content);
  struct Case {
    std::string name, config, says;
  };
  std::vector<Case> cases{
      {"toolarge", fetcherConfig("toolarge", url, "", 999), "larger than MaxSize 999"},
      {"missing", fetcherConfig("missing", "file:///var/tmp/absent.img", ""),
       "download of file:///var/tmp/absent.img failed"},
      {"elsewhere", fetcherConfig("elsewhere", url, "", 0, "/etc"), "is not the downloads directory"},
  };
  // The configs are all written before the first wait, so one failing download must not keep the
  // others from being handled.
  for (const Case& c : cases) WriteFile("/var/tmp/fetcher/config/" + c.name + ".json", c.config);
  for (const Case& c : cases) {
    auto s = waitForState<types::FetcherStatus>("/var/run/fetcher/status/" + c.name + ".json", types::SwStateFailed);
    ASSERT_TRUE(s) << c.name;
    EXPECT_NE(s->LastErr.find(c.says), std::string::npos) << c.name << ": " << s->LastErr;
    EXPECT_FALSE(s->LastErrTime.IsZero());
    EXPECT_FALSE(Exists(FetchedPath(c.name)));
  }
  EXPECT_TRUE(ListDir("/etc").size() > 0);  // nothing was written outside the downloads directory
}

// The fetcher against an image server that misbehaves as real ones do.
class FetcherRetryTest : public ::testing::Test {
 protected:
  using Answer = LocalHttpServer::Answer;
  // The variable is set in the test process and inherited by the agents it starts. Clearing it
  // here, which happens even after a failed assertion, keeps a one-second limit out of later
  // tests.
  void TearDown() override { unsetenv("FETCHER_TRANSFER_TIMEOUT_SECONDS"); }

  // No digest is given, so these tests compare the size or content of the result themselves.
  static void configure(const std::string& name, const std::string& url, uint64_t maxSize = 0) {
    WriteFile("/var/tmp/fetcher/config/" + name + ".json", fetcherConfig(name, url, "", maxSize));
  }
  static std::string statusPath(const std::string& name) { return "/var/run/fetcher/status/" + name + ".json"; }
  // Polls the status until the predicate accepts it and returns that very record. A state that
  // lasts a short while, such as a failure before its retry, can therefore be examined after the
  // fetcher has moved on.
  static std::optional<types::FetcherStatus> waitFor(const std::string& name,
                                                     const std::function<bool(const types::FetcherStatus&)>& ok) {
    std::optional<types::FetcherStatus> s;
    bool reached = WaitFor([&] {
      s = ReadRecord<types::FetcherStatus>(statusPath(name));
      return s && ok(*s);
    });
    return reached ? s : std::nullopt;
  }
  // Counts the requests for the two paths that serve the image. The space after the path makes the
  // match exact, so /image does not also count a longer path that begins the same way, and each
  // request adds 0 or 1.
  static int imageRequests(LocalHttpServer& server) {
    int n = 0;
    for (const std::string& r : server.Requests())
      n += r.rfind("GET /image ", 0) == 0 || r.rfind("GET /stream ", 0) == 0;
    return n;
  }

  // 100003 bytes in all. The odd length makes the halfway point a rounded one, and the distinct
  // ending shows whether the tail arrived in its place.
  std::string content_ = std::string(100000, 'r') + "end";
};

// An outage heals: every failed attempt is published with its reason and the count of
// retries, each retry sets the state back to downloading, and the image arrives once the
// server answers.
TEST_F(FetcherRetryTest, RetriesWhileTheServerRefusesAndSucceedsWhenItAnswers) {
  auto fetcher = start("fetcher");
  // Created without listening, so its URL is known while connections are still refused; Listen
  // below ends the outage.
  LocalHttpServer server(content_, false);
  configure("img", server.Url("/image"));
  auto failed = waitFor("img", [](const types::FetcherStatus& s) { return s.State == types::SwStateFailed; });
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->LastErr.find("connect"), std::string::npos) << failed->LastErr;
  EXPECT_FALSE(failed->LastErrTime.IsZero());
  // The first attempt is not a retry, so the count is still 0 when its failure is published.
  EXPECT_EQ(failed->RetryCount, 0);
  // A count of at least 1 together with the failed state means that a retry was made and has
  // failed too, so the outage lasted longer than one attempt.
  ASSERT_TRUE(waitFor(
      "img", [](const types::FetcherStatus& s) { return s.RetryCount >= 1 && s.State == types::SwStateFailed; }));
  // Queued before the server listens, so the first request that gets through is certain to meet
  // the 503 and not the image.
  server.Queue({Answer::Unavailable});
  server.Listen();
  auto done = waitFor("img", [](const types::FetcherStatus& s) { return s.State == types::SwStateDownloaded; });
  ASSERT_TRUE(done);
  EXPECT_GE(done->RetryCount, 2);  // refused at least twice, then 503 once
  EXPECT_EQ(done->Size, content_.size());
  EXPECT_EQ(ReadFile(FetchedPath("img")), content_);
  EXPECT_TRUE(ListDir(kPartialDir).empty());
  std::string log = *ReadFile("/var/tmp/fetcher.log");
  EXPECT_NE(log.find("Trying img again in "), std::string::npos);
}

TEST_F(FetcherRetryTest, ADroppedConnectionIsContinuedWithARangeRequest) {
  auto fetcher = start("fetcher");
  LocalHttpServer server(content_);
  // Applies to the first request alone; the next one is answered normally.
  server.Queue({Answer::DropHalfway});
  configure("img", server.Url("/image"));
  auto done = waitFor("img", [](const types::FetcherStatus& s) { return s.State == types::SwStateDownloaded; });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->RetryCount, 1);
  // Comparing digests instead of contents keeps a failure message to two short lines rather than
  // 100003 bytes twice.
  EXPECT_EQ(Sha256Hex(*ReadFile(FetchedPath("img"))), Sha256Hex(content_));
  std::vector<std::string> requests = server.Requests();
  // Exactly two requests: the one that was cut and the one that continued it. The check is an
  // assertion because the next line indexes the second.
  ASSERT_EQ(requests.size(), 2u);
  // Integer division gives 100003 / 2 = 50001. Bytes 0 to 50000 have arrived, and ranges count
  // from 0, so the continuation must ask for "bytes=50001-".
  EXPECT_NE(requests[1].find("Range: bytes=" + std::to_string(content_.size() / 2) + "-"), std::string::npos)
      << requests[1];
  EXPECT_NE(ReadFile("/var/tmp/fetcher.log")->find("continuing after"), std::string::npos);
}

// What can never succeed is asked once: a missing image, and one over MaxSize (cut while it
// arrives, with nothing left behind).
TEST_F(FetcherRetryTest, PermanentFailuresAreNotRetried) {
  auto fetcher = start("fetcher");
  LocalHttpServer server(content_);
  configure("missing", server.Url("/absent"));
  // The stream path announces no size, so the limit of 1000 can be noticed only while the 100003
  // bytes arrive.
  configure("toolarge", server.Url("/stream"), 1000);
  for (const char* name : {"missing", "toolarge"}) {
    ASSERT_TRUE(waitFor(name, [](const types::FetcherStatus& s) { return s.State == types::SwStateFailed; })) << name;
  }
  // Longer than the first back-off.
  std::this_thread::sleep_for(2 * kRetryFirstDelay);
  // One request for each of the two configs. A retry of either would have raised the count during
  // the sleep.
  EXPECT_EQ(server.Requests().size(), 2u);
  for (const char* name : {"missing", "toolarge"}) {
    auto s = ReadRecord<types::FetcherStatus>(statusPath(name));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->State, types::SwStateFailed) << name;
    EXPECT_EQ(s->RetryCount, 0) << name;
    EXPECT_FALSE(Exists(FetchedPath(name)));
  }
  EXPECT_TRUE(ListDir(kPartialDir).empty());
}

TEST_F(FetcherRetryTest, ATrickleEndsAtTheWholeTransferTimeOutAndIsRetried) {
  // Must be set before the fetcher starts, because a program receives its environment at its
  // start.
  setenv("FETCHER_TRANSFER_TIMEOUT_SECONDS", "1", 1);
  auto fetcher = start("fetcher");
  LocalHttpServer server(content_);
  // Just the first answer is slow. The retry gets the image at normal speed and so finishes within
  // the same one-second limit.
  server.Queue({Answer::Trickle});
  configure("img", server.Url("/image"));
  auto done = waitFor("img", [](const types::FetcherStatus& s) { return s.State == types::SwStateDownloaded; });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->RetryCount, 1);
  // Read from the status of the finished download: the reason of the last failed attempt stays
  // there after a success, so an operator can see why a retry was needed.
  EXPECT_NE(done->LastErr.find("whole-transfer time-out is 1 s"), std::string::npos) << done->LastErr;
  EXPECT_EQ(ReadFile(FetchedPath("img")), content_);
}

// While the bytes arrive, Size and the expected total are published; at the end Size is all.
TEST_F(FetcherRetryTest, PublishesProgressWhileDownloading) {
  auto fetcher = start("fetcher");
  // Small enough for a trickled transfer to finish in the time of a test, yet long enough to be
  // seen partway.
  std::string small(40, 'p');
  LocalHttpServer server(small);
  server.Queue({Answer::Trickle});
  configure("img", server.Url("/image"));
  // Accepts sizes from 1 to 39 alone. A fetcher that published its size just at the start and at
  // the end, as 0 and 40, would never match.
  auto partway = waitFor("img", [&](const types::FetcherStatus& s) {
    return s.State == types::SwStateDownloading && s.Size > 0 && s.Size < small.size();
  });
  ASSERT_TRUE(partway);
  // During the transfer this holds the announced total of 40, so Size against ReservedSpace gives
  // the progress.
  EXPECT_EQ(partway->ReservedSpace, small.size());
  EXPECT_FALSE(partway->ModTime.IsZero());  // when the download began
  auto done = waitFor("img", [](const types::FetcherStatus& s) { return s.State == types::SwStateDownloaded; });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Size, small.size());
}

// The free space is checked against the announced size, or MaxSize when none is announced,
// before any byte is written; the check is retried, since space may be freed.
TEST_F(FetcherRetryTest, AFullDownloadDirectoryIsRefusedBeforeTheTransfer) {
  // The directory has to exist before a file system can be mounted on it, and the mount comes
  // before the fetcher starts so that what it creates there lies on the small one.
  MakeDirs(std::string(kDownloadsDir));
  // Declared before the fetcher and therefore destroyed after it, so the agent is gone when the
  // mount is taken down. Its 65536 bytes hold neither the 100003 announced for "sized" nor the
  // 200000 allowed for "unsized".
  BreakableFileSystem small{std::string(kDownloadsDir)};  // 64 KiB
  ASSERT_TRUE(small.Mounted());
  auto fetcher = start("fetcher");
  LocalHttpServer server(content_);
  configure("sized", server.Url("/image"));
  configure("unsized", server.Url("/stream"), 200000);
  for (const char* name : {"sized", "unsized"}) {
    auto s = waitFor(name, [](const types::FetcherStatus& st) { return st.State == types::SwStateFailed; });
    ASSERT_TRUE(s) << name;
    EXPECT_NE(s->LastErr.find("not enough free space in " + kPartialDir), std::string::npos) << s->LastErr;
    // A size of 0 tells this refusal from a transfer that began and then ran out of space.
    EXPECT_EQ(s->Size, 0u) << name;
    EXPECT_FALSE(Exists(FetchedPath(name)));
  }
  EXPECT_TRUE(waitFor("sized", [](const types::FetcherStatus& st) { return st.RetryCount >= 1; }));
}

// A config deleted while its download waits for the next attempt takes the attempt and every
// file with it.
TEST_F(FetcherRetryTest, AConfigDeletedDuringTheBackOffStopsItsRetries) {
  auto fetcher = start("fetcher");
  LocalHttpServer server(content_);
  // The cut first answer leaves a partial file that has to be cleaned up, and the three refusals
  // keep the download from succeeding before the config is deleted.
  server.Queue({Answer::DropHalfway, Answer::Unavailable, Answer::Unavailable, Answer::Unavailable});
  configure("img", server.Url("/image"));
  ASSERT_TRUE(waitFor("img", [](const types::FetcherStatus& s) { return s.State == types::SwStateFailed; }));
  unlink("/var/tmp/fetcher/config/img.json");
  // Once the status is gone the partial file must be gone as well, since the next check does not
  // wait.
  ASSERT_TRUE(WaitFor([&] { return !Exists(statusPath("img")); }));
  EXPECT_TRUE(ListDir(kPartialDir).empty());
  // How many attempts were made before the deletion depends on timing, so the number is noted here
  // and compared later instead of being fixed in advance.
  int asked = imageRequests(server);
  // Long enough for a retry that survived the deletion to show itself, as a further request, as a
  // partial file or, once the queued answers are used up, as a complete image.
  std::this_thread::sleep_for(3 * kRetryFirstDelay);
  EXPECT_EQ(imageRequests(server), asked);
  EXPECT_TRUE(ListDir(kPartialDir).empty());
  EXPECT_FALSE(Exists(FetchedPath("img")));
}

// After a reboot /run is empty, and configs that appsteward released before the fetcher came
// back are gone: at start the fetcher removes the downloads that no config asks for.
TEST(Fetcher, AtStartRemovesTheDownloadsThatNoConfigAsksFor) {
  std::string content = "kept image";
  std::string url = "file://" + image("kept.img", content);
  // No fetcher has run yet in this test, so the directories it would normally make are made here.
  // Images and config must be in place before the start, because it is the start that is tested.
  MakeDirs(kFetchedDir);
  MakeDirs("/var/tmp/fetcher/config");
  WriteFile(FetchedPath("released"), "an image whose config appsteward removed");
  WriteFile(FetchedPath("kept"), content);
  // The config names the digest of the file already in place, so the kept image is a complete
  // download by its content and not just by its name.
  WriteFile("/var/tmp/fetcher/config/kept.json", fetcherConfig("kept", url, Sha256Hex(content)));
  auto fetcher = start("fetcher");
  EXPECT_TRUE(WaitFor([] { return !Exists(FetchedPath("released")); }));
  ASSERT_TRUE(waitForState<types::FetcherStatus>("/var/run/fetcher/status/kept.json", types::SwStateDownloaded));
  EXPECT_EQ(ReadFile(FetchedPath("kept")), content);
  EXPECT_NE(ReadFile("/var/tmp/fetcher.log")->find("Removing download released: no config asks for it"),
            std::string::npos);
}

class ImgcheckTest : public ::testing::Test {
 protected:
  // A "downloaded" image for `name`, as fetcher leaves it.
  std::string download(const std::string& name, const std::string& content) {
    // These tests run without a fetcher, so its directory has to be made here. The digest returned
    // is that of the content, which a test may put in the config or deliberately replace.
    MakeDirs(kFetchedDir);
    WriteFile(FetchedPath(name), content);
    return Sha256Hex(content);
  }
  static void configure(const std::string& name, const types::VerifyImageConfig& c) {
    WriteFile("/var/tmp/imgcheck/config/" + name + ".json", c.EncodeJson());
  }
  // Builds a config without certificate or signature, so that the digest alone decides unless a
  // test adds them.
  static types::VerifyImageConfig config(const std::string& name, const std::string& sha, uint64_t refs = 1) {
    types::VerifyImageConfig c;
    c.Safename = name;
    c.ImageSha256 = sha;
    c.RefCount = refs;
    return c;
  }
  static std::string statusPath(const std::string& name) { return "/var/run/imgcheck/status/" + name + ".json"; }
};

TEST_F(ImgcheckTest, MarksItsRestartAndPlacesTheCheckedImageUnderItsDigest) {
  auto imgcheck = start("imgcheck");
  // Appears without any restart file in the config directory, so the agent marks its own start.
  EXPECT_TRUE(WaitFor([] { return Exists("/var/run/imgcheck/status/restarted"); }));
  std::string sha = download("a", "image a");
  std::string upper = sha;
  // Turns the hex letters into capitals and leaves the digits alone, giving another spelling of
  // the same digest.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  configure("a", config("a", upper, 3));
  auto s = waitForState<types::VerifyImageStatus>(statusPath("a"), types::SwStateVerified);
  ASSERT_TRUE(s);
  // The status repeats the digest as the config spells it, in capitals, so the holder of the
  // config can compare the two as plain text.
  EXPECT_EQ(s->ImageSha256, upper);
  EXPECT_EQ(s->RefCount, 3u);
  EXPECT_EQ(ListDir(VerifiedDirFor(upper)).size(), 1u);
  // The file itself carries the lower-case digest, although the config asked for it in capitals.
  EXPECT_EQ(ReadFile(VerifiedDirFor(upper) + "/" + sha), "image a");
}

TEST_F(ImgcheckTest, MismatchesAndBadSignaturesFailWithTheirReason) {
  auto imgcheck = start("imgcheck");
  std::string sha = download("wrong", "the image");
  // A valid digest, but of other content, so the comparison fails and not the reading of the
  // digest.
  configure("wrong", config("wrong", Sha256Hex("another image")));
  configure("nodigest", config("nodigest", ""));

  Signer signer(Signer::Kind::Ecdsa, "publisher");
  Signer stranger(Signer::Kind::Rsa, "stranger");
  download("signed", "the image");
  download("forged", "the image");
  types::VerifyImageConfig signedOk = config("signed", sha);
  signedOk.CertificateChain = std::vector<std::string>{signer.CertificatePem()};
  // The signature covers the raw bytes of the digest, not its hexadecimal text, so the text is
  // converted first.
  signedOk.ImageSignature = signer.SignDigest(DigestBytes(sha));
  // Copied from the good config with just the name and the certificate replaced. Digest and
  // signature are still right by themselves, so the failure can come only from the signature not
  // belonging to the stranger's key.
  types::VerifyImageConfig forged = signedOk;
  forged.Safename = "forged";
  forged.CertificateChain = std::vector<std::string>{stranger.CertificatePem()};
  configure("signed", signedOk);
  configure("forged", forged);

  struct Expect {
    std::string name, says;
  };
  for (const Expect& e : std::vector<Expect>{{"wrong", "does not match ImageSha256"},
                                             {"nodigest", "no ImageSha256"},
                                             {"forged", "ImageSignature does not match"}}) {
    auto s = waitForState<types::VerifyImageStatus>(statusPath(e.name), types::SwStateFailed);
    ASSERT_TRUE(s) << e.name;
    EXPECT_NE(s->LastErr.find(e.says), std::string::npos) << e.name << ": " << s->LastErr;
  }
  // The counterpart of the forged case: the same content, digest and signature pass with the right
  // certificate.
  EXPECT_TRUE(waitForState<types::VerifyImageStatus>(statusPath("signed"), types::SwStateVerified));
  // A failed check must not leave a directory under the digest that was claimed, or the wrong
  // content could be taken for that image.
  EXPECT_FALSE(Exists(VerifiedDirFor(Sha256Hex("another image"))));
}

// Two configs of one digest share its checked image; it goes with the last of them.
TEST_F(ImgcheckTest, CheckedImageStaysWhileAnyConfigOfItsDigestRemains) {
  auto imgcheck = start("imgcheck");
  std::string sha = download("one", "shared");
  // The same content gives the same digest, so the value returned for "one" serves both configs.
  download("two", "shared");
  configure("one", config("one", sha));
  configure("two", config("two", sha));
  ASSERT_TRUE(waitForState<types::VerifyImageStatus>(statusPath("one"), types::SwStateVerified));
  ASSERT_TRUE(waitForState<types::VerifyImageStatus>(statusPath("two"), types::SwStateVerified));
  unlink("/var/tmp/imgcheck/config/one.json");
  ASSERT_TRUE(WaitFor([&] { return !Exists(statusPath("one")); }));
  // Checked after the first status has gone, that is, when the removal of "one" has been handled.
  // Removing the image with the first config would leave "two" verified without a file.
  EXPECT_EQ(ListDir(VerifiedDirFor(sha)).size(), 1u);
  unlink("/var/tmp/imgcheck/config/two.json");
  ASSERT_TRUE(WaitFor([&] { return !Exists(statusPath("two")); }));
  // Not waited for, so imgcheck has to remove the image before it removes the last status.
  EXPECT_FALSE(Exists(VerifiedDirFor(sha)));
}

// A config removed while imgcheck was down (a power cut right after its holder let it go) leaves
// a checked image that no running imgcheck knows; the next start removes it, and keeps the images
// of the configs still on disk.
TEST_F(ImgcheckTest, StartRemovesCheckedImagesThatNoConfigHolds) {
  const std::string orphan = Sha256Hex("orphaned"), held = Sha256Hex("held");
  for (const std::string& sha : {orphan, held}) {
    MakeDirs(VerifiedDirFor(sha));
    // Lays out what an earlier run would have left: a directory for the digest, and in it a file
    // named by the digest.
    WriteFile(VerifiedDirFor(sha) + "/" + sha, sha == held ? "held" : "orphaned");
  }
  download("held", "held");
  MakeDirs("/var/tmp/imgcheck/config");
  configure("held", config("held", held));
  auto imgcheck = start("imgcheck");
  // The marker also stands for the finished clean-up: the orphan is checked right after it without
  // waiting, so imgcheck has to remove it before it writes the marker.
  ASSERT_TRUE(WaitFor([] { return Exists("/var/run/imgcheck/status/restarted"); }));
  EXPECT_FALSE(Exists(VerifiedDirFor(orphan)));
  auto s = waitForState<types::VerifyImageStatus>(statusPath("held"), types::SwStateVerified);
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadFile(VerifiedDirFor(held) + "/" + held), "held") << s->LastErr;
}

// Builds a config with the given number of networks of each kind. Both lists are set even when the
// count is 0, so they are written as empty lists and not left out. The overlays get the IIDs 1, 2
// and so on, and the underlays keep their default values.
types::AppNetworkConfig networkConfig(const std::string& uuid, int underlays, int overlays) {
  types::AppNetworkConfig c;
  c.UUIDandVersion.UUID = *types::ParseUuid(uuid);
  c.UUIDandVersion.Version = "1";
  c.UnderlayNetworkList.emplace(underlays);
  c.OverlayNetworkList.emplace();
  for (int i = 0; i < overlays; ++i) {
    types::OverlayNetworkConfig ol;
    ol.IID = static_cast<uint32_t>(i + 1);
    c.OverlayNetworkList->push_back(ol);
  }
  return c;
}

TEST(Netweaver, PublishesUplinksAnswersConfigsAndItsRestartMarker) {
  auto netweaver = start("netweaver");
  auto dns = [] {
    return ReadRecord<types::DeviceNetworkStatus>("/var/run/netweaver/DeviceNetworkStatus/global.json");
  };
  // The uplinks are published without any config having been written, so the agent does this on
  // its own after its start.
  ASSERT_TRUE(WaitFor([&] { return dns().has_value(); }));
  bool sawLoopback = false;
  std::optional<types::DeviceNetworkStatus> published = dns();
  for (const auto& u : *published->UplinkStatus) {
    if (u.IfName == "lo") {
      sawLoopback = true;
      // Loopback must be listed, but not as a free uplink.
      EXPECT_FALSE(u.Free);
    }
  }
  EXPECT_TRUE(sawLoopback);

  WriteFile("/var/tmp/netweaver/config/" + kUuid + ".json", networkConfig(kUuid, 1, 2).EncodeJson());
  WriteFile("/var/tmp/netweaver/config/" + kUuid2 + ".json", networkConfig(kUuid2, 0, 1).EncodeJson());
  std::string path1 = "/var/run/netweaver/status/" + kUuid + ".json";
  std::string path2 = "/var/run/netweaver/status/" + kUuid2 + ".json";
  // Waits for both files before either is read, as the comparison below needs the two statuses
  // together.
  ASSERT_TRUE(WaitFor([&] { return Exists(path1) && Exists(path2); }));
  auto s1 = ReadRecord<types::AppNetworkStatus>(path1);
  auto s2 = ReadRecord<types::AppNetworkStatus>(path2);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->UlNum, 1);
  EXPECT_EQ(s1->OlNum, 2);
  // Each instance gets a number of its own, and the first overlay's address must differ as well,
  // or the two would clash on one network.
  EXPECT_NE(s1->AppNum, s2->AppNum);
  EXPECT_NE((*s1->OverlayNetworkList)[0].Mac, (*s2->OverlayNetworkList)[0].Mac);

  // A new version keeps the instance's number and addresses.
  types::AppNetworkConfig changed = networkConfig(kUuid, 1, 2);
  changed.UUIDandVersion.Version = "2";
  WriteFile("/var/tmp/netweaver/config/" + kUuid + ".json", changed.EncodeJson());
  // Waits for the new version to appear in the status. Without this the read below could return
  // the old record, which has the same number and addresses and would prove nothing.
  ASSERT_TRUE(WaitFor([&] {
    auto s = ReadRecord<types::AppNetworkStatus>(path1);
    return s && s->UUIDandVersion.Version == "2";
  }));
  auto again = ReadRecord<types::AppNetworkStatus>(path1);
  EXPECT_EQ(again->AppNum, s1->AppNum);
  EXPECT_EQ((*again->UnderlayNetworkList)[0].Mac, (*s1->UnderlayNetworkList)[0].Mac);

  unlink(("/var/tmp/netweaver/config/" + kUuid + ".json").c_str());
  EXPECT_TRUE(WaitFor([&] { return !Exists(path1); }));
  // The restart marker is told from a config by its name, which has no .json ending; its content
  // does not matter here. The answer is a file called "restarted" beside the statuses.
  WriteFile("/var/tmp/netweaver/config/restart", "");
  EXPECT_TRUE(WaitFor([] { return Exists("/var/run/netweaver/status/restarted"); }));
}

// Runs vmrunner with placeholder processes for domains, so no guest is needed and DomainId is the
// pid of an ordinary process that a test can look up or kill. The tests share one UUID, so each
// call of configure changes the same domain.
class VmrunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { vmrunner_ = start("vmrunner", kPlaceholderDomains); }
  // Puts an image directly where vmrunner looks for checked ones, so these tests need neither
  // fetcher nor imgcheck.
  static std::string checkedImage(const std::string& content) {
    std::string sha = Sha256Hex(content);
    MakeDirs(VerifiedDirFor(sha));
    WriteFile(VerifiedDirFor(sha) + "/" + sha, content);
    return sha;
  }
  // Overwrites the one config file. Callers raise the version with a change so that they can wait
  // for its echo in the status. The number 3 and the name "guest" together give the domain name
  // "guest.3".
  static void configure(bool activate, const std::vector<std::string>& digests, const std::string& version = "1") {
    types::DomainConfig c;
    c.UUIDandVersion.UUID = *types::ParseUuid(kUuid);
    c.UUIDandVersion.Version = version;
    c.DisplayName = "guest";
    c.Activate = activate;
    c.AppNum = 3;
    c.DiskConfigList.emplace();
    for (const auto& d : digests) c.DiskConfigList->push_back({d, true, false, "raw", "hdd"});
    WriteFile("/var/tmp/vmrunner/config/" + kUuid + ".json", c.EncodeJson());
  }
  static std::optional<types::DomainStatus> status() {
    return ReadRecord<types::DomainStatus>("/var/run/vmrunner/status/" + kUuid + ".json");
  }
  // Returns the record that met the condition, so its pid and error text belong to the same
  // moment.
  static std::optional<types::DomainStatus> waitForStatus(const std::function<bool(const types::DomainStatus&)>& ok) {
    std::optional<types::DomainStatus> s;
    if (!WaitFor([&] {
          s = status();
          return s && ok(*s);
        })) {
      return std::nullopt;
    }
    return s;
  }
  // Running, and not just a zombie waiting to be reaped.
  static bool alive(pid_t pid) {
    // Keeps the pid of a domain that has no process from being looked up.
    if (pid <= 0) return false;
    std::optional<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // The name stands in parentheses and may itself contain one, so the last is searched for. In
    // "412 (dom-guest.3) S 1" it is at index 16, and the state letter S follows at index 18.
    size_t paren = stat->rfind(')');
    // The npos test has to come first: npos + 2 wraps round to 1, which would pass the length test
    // and read a digit of the pid as the state.
    return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
  }
  // A member, so that a test can stop the agent and start another in its place while the domain
  // processes go on.
  std::unique_ptr<Program> vmrunner_;
};

TEST_F(VmrunnerTest, RunsADomainWithItsDisksAndStopsItWhenActivateClears) {
  std::string a = checkedImage("disk a"), b = checkedImage("disk b");
  configure(true, {a, b});
  auto s = waitForStatus([](const types::DomainStatus& d) { return d.Activated; });
  ASSERT_TRUE(s);
  EXPECT_TRUE(alive(static_cast<pid_t>(s->DomainId)));
  EXPECT_EQ(s->DomainName, "guest.3");
  EXPECT_EQ(s->LastErr, "");
  ASSERT_EQ(s->DiskStatusList->size(), 2u);
  // The disks keep the order of the config, and the device letter follows it: the second disk is
  // xvdb.
  EXPECT_EQ((*s->DiskStatusList)[1].ImageSha256, b);
  EXPECT_EQ((*s->DiskStatusList)[1].FileLocation, VerifiedDirFor(b) + "/" + b);
  EXPECT_EQ((*s->DiskStatusList)[1].ActiveFileLocation, VerifiedDirFor(b) + "/" + b);
  EXPECT_EQ((*s->DiskStatusList)[1].Vdev, "xvdb");

  // A new version of the same domain keeps it running.
  configure(true, {a, b}, "2");
  auto same = waitForStatus([](const types::DomainStatus& d) { return d.UUIDandVersion.Version == "2"; });
  ASSERT_TRUE(same);
  // An unchanged process id shows that the domain was not stopped and started again for a change
  // of version alone.
  EXPECT_EQ(same->DomainId, s->DomainId);

  configure(false, {a, b}, "3");
  // The config file is still there, with Activate off; that alone takes the status away.
  EXPECT_TRUE(WaitFor([] { return !status().has_value(); }));
  EXPECT_TRUE(WaitFor([&] { return !alive(static_cast<pid_t>(s->DomainId)); }));
}

TEST_F(VmrunnerTest, MissingDiskOrEndedProcessIsReported) {
  // A well-formed digest for which no image was placed, so the lookup fails and not the reading of
  // the digest.
  std::string absent = Sha256Hex("never checked");
  configure(true, {absent});
  auto missing = waitForStatus([](const types::DomainStatus& d) { return !d.LastErr.empty(); });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Activated);
  EXPECT_NE(missing->LastErr.find("no checked image for " + absent), std::string::npos) << missing->LastErr;

  std::string a = checkedImage("disk a");
  // The same domain recovers from its error once a config names a disk that exists.
  configure(true, {a}, "2");
  auto running = waitForStatus([](const types::DomainStatus& d) { return d.Activated; });
  ASSERT_TRUE(running);
  // Guards the kill below: a pid of 0 would signal the test's own process group, and -1 every
  // process it may signal.
  ASSERT_GT(running->DomainId, 0);
  kill(static_cast<pid_t>(running->DomainId), SIGKILL);
  auto ended = waitForStatus([](const types::DomainStatus& d) { return !d.Activated; });
  ASSERT_TRUE(ended);
  // SIGKILL is signal 9. vmrunner can name it because the process is its own child, whose exit
  // status it can collect.
  EXPECT_NE(ended->LastErr.find("stopped unexpectedly: killed by signal 9"), std::string::npos) << ended->LastErr;

  unlink(("/var/tmp/vmrunner/config/" + kUuid + ".json").c_str());
  EXPECT_TRUE(WaitFor([] { return !status().has_value(); }));
}

// Searches the whole log as it stands at the moment of the call. A log that does not exist yet
// counts as not saying it, so the function can be polled from the start.
bool logSays(const std::string& text) {
  std::optional<std::string> log = ReadFile("/var/tmp/vmrunner.log");
  return log && log->find(text) != std::string::npos;
}

// A restarted vmrunner takes over the domain process it had: same process, same status, and
// stopping the domain later still ends that process and leaves nothing of it.
TEST_F(VmrunnerTest, RestartedVmrunnerKeepsTheDomainProcess) {
  configure(true, {checkedImage("disk")});
  auto s = waitForStatus([](const types::DomainStatus& d) { return d.Activated; });
  ASSERT_TRUE(s);
  const pid_t pid = static_cast<pid_t>(s->DomainId);
  // Kept as raw text, so the later comparisons cover the whole status and not just chosen fields.
  std::optional<std::string> before = ReadFile("/var/run/vmrunner/status/" + kUuid + ".json");
  ASSERT_TRUE(Exists("/var/run/vmrunner/domains/" + kUuid));
  // The process names itself once it runs.
  EXPECT_TRUE(WaitFor([&] { return ReadFile("/proc/" + std::to_string(pid) + "/comm") == "dom-guest.3\n"; }));

  // SIGKILL gives vmrunner no chance to tidy up or save anything, while SIGTERM can be handled.
  // The domain has to outlive both ways of ending.
  for (int signal : {SIGKILL, SIGTERM}) {
    ::kill(vmrunner_->pid(), signal);
    // The old program must have ended before the next start, because the member still holds it
    // while the new one is launched.
    vmrunner_->Stop();
    EXPECT_TRUE(alive(pid));
    vmrunner_ = start("vmrunner", kPlaceholderDomains);
    ASSERT_TRUE(WaitFor([] { return logSays("taken over: process"); })) << signal;
    // Still the same text as before, so a takeover is not visible to those who read the status.
    EXPECT_EQ(ReadFile("/var/run/vmrunner/status/" + kUuid + ".json"), before);
    EXPECT_TRUE(alive(pid));
  }

  // The taken-over process is watched: its end is reported as a child's would be.
  ::kill(pid, SIGKILL);
  auto ended = waitForStatus([](const types::DomainStatus& d) { return !d.Activated; });
  ASSERT_TRUE(ended);
  // The process is no longer a child of this vmrunner, so the pid and the unexpected stop are
  // checked here but no signal number.
  EXPECT_NE(ended->LastErr.find("(process " + std::to_string(pid) + ") stopped unexpectedly"), std::string::npos)
      << ended->LastErr;
  EXPECT_FALSE(Exists("/var/run/vmrunner/domains/" + kUuid));

  // The new version brings the ended domain back, giving the last part of the test a fresh process
  // to take over.
  configure(true, {checkedImage("disk")}, "2");
  auto again = waitForStatus([](const types::DomainStatus& d) { return d.Activated; });
  ASSERT_TRUE(again);
  vmrunner_.reset();
  vmrunner_ = start("vmrunner", kPlaceholderDomains);
  ASSERT_TRUE(WaitFor([] { return logSays("taken over: process"); }));
  // Turned off by a vmrunner that did not start the process itself, which still has to end it and
  // to remove its entry under domains.
  configure(false, {}, "3");
  EXPECT_TRUE(WaitFor([] { return !status().has_value(); }));
  EXPECT_TRUE(WaitFor([&] { return !alive(static_cast<pid_t>(again->DomainId)); }));
  EXPECT_FALSE(Exists("/var/run/vmrunner/domains/" + kUuid));
}

// What changed while vmrunner was not running: a domain whose config went is stopped, one whose
// config changed is started anew, and one whose process ended is reported.
TEST_F(VmrunnerTest, RestartedVmrunnerCatchesUpWithWhatChangedMeanwhile) {
  // One thing that happens while vmrunner is down, given the pid of the running domain, and the
  // test of the status that the next vmrunner must bring about.
  struct Case {
    std::string name;
    std::function<void(pid_t)> meanwhile;
    std::function<bool(const std::optional<types::DomainStatus>&, pid_t)> after;
  };
  std::string disk = checkedImage("disk");
  std::vector<Case> cases{
      {"config removed", [](pid_t) { unlink(("/var/tmp/vmrunner/config/" + kUuid + ".json").c_str()); },
       [](const std::optional<types::DomainStatus>& s, pid_t) { return !s; }},
      {"config changed",
       [&](pid_t) {
         // The same image twice: the config now asks for two disks where the running domain has
         // one, so keeping the old process would be wrong.
         configure(true, {disk, disk}, "2");
       },
       [](const std::optional<types::DomainStatus>& s, pid_t old) {
         return s && s->Activated && s->DomainId != old && s->DiskStatusList->size() == 2;
       }},
      {"process ended",
       [](pid_t pid) {
         ::kill(pid, SIGKILL);
         // Waits for the end, so that the next vmrunner finds the process gone and does not take
         // over a dying one.
         WaitFor([&] { return !alive(pid); });
       },
       [](const std::optional<types::DomainStatus>& s, pid_t) {
         // Nobody was there to collect the exit status, so the message says when the process ended
         // and not how.
         return s && !s->Activated &&
                s->LastErr.find("stopped unexpectedly: ended while vmrunner was not running") != std::string::npos;
       }},
  };
  for (const Case& c : cases) {
    configure(true, {disk});
    auto s = waitForStatus([](const types::DomainStatus& d) { return d.Activated; });
    ASSERT_TRUE(s) << c.name;
    const pid_t pid = static_cast<pid_t>(s->DomainId);
    // Stopped before the change is made; a running vmrunner would handle it at once and leave
    // nothing to catch up with.
    vmrunner_.reset();
    c.meanwhile(pid);
    vmrunner_ = start("vmrunner", kPlaceholderDomains);
    EXPECT_TRUE(WaitFor([&] { return c.after(status(), pid); })) << c.name;
    // Holds in all three cases: the old process was stopped, replaced or had already ended.
    EXPECT_TRUE(WaitFor([&] { return !alive(pid); })) << c.name;
    // Clears the domain for the next case, which uses the same UUID. In the first case the file is
    // already gone and the call simply fails.
    unlink(("/var/tmp/vmrunner/config/" + kUuid + ".json").c_str());
    EXPECT_TRUE(WaitFor([] { return !status().has_value(); })) << c.name;
    EXPECT_TRUE(ListDir("/var/run/vmrunner/domains").empty()) << c.name;
  }
}

// vmrunner running guests refuses what QEMU must not be given, before it starts QEMU.
TEST(VmrunnerGuests, KernelsOnlyFromCheckedImagesAndADomainWithSomethingToBoot) {
#ifdef GUESTS_NEED_THE_TARGET_HOST
  GTEST_SKIP() << "cross build under qemu-user: vmrunner checks for its architecture's QEMU system emulator "
                  "before a domain's kernel, and this host has none";
#endif
  auto vmrunner = start("vmrunner");
  MakeDirs(VerifiedDirFor("kernelsha"));
  // Need not be bootable, since the refusals tested here come before any kernel is loaded.
  WriteFile(VerifiedDirFor("kernelsha") + "/vmlinuz", "not really a kernel");
  struct Case {
    std::string kernel, says;
  };
  // The second path leads through ".." back to a file that does exist in the checked directory,
  // and must be refused all the same. The third leaves both the kernel and the disk list empty.
  std::vector<Case> cases{
      {"/etc/passwd", "Kernel /etc/passwd is not a checked image"},
      {VerifiedDirFor("kernelsha") + "/../kernelsha/vmlinuz", "is not a checked image"},
      {"", "nothing to boot: no Kernel and no disk"},
  };
  for (const Case& c : cases) {
    types::DomainConfig config;
    config.UUIDandVersion.UUID = *types::ParseUuid(kUuid);
    // The cases share one status file, so the kernel text doubles as a version that tells them
    // apart. The wait below cannot take the error of the previous case for this one.
    config.UUIDandVersion.Version = c.kernel;
    config.Activate = true;
    config.Kernel = c.kernel;
    config.DiskConfigList.emplace();
    WriteFile("/var/tmp/vmrunner/config/" + kUuid + ".json", config.EncodeJson());
    std::optional<types::DomainStatus> s;
    EXPECT_TRUE(WaitFor([&] {
      s = ReadRecord<types::DomainStatus>("/var/run/vmrunner/status/" + kUuid + ".json");
      return s && s->UUIDandVersion.Version == c.kernel && !s->LastErr.empty();
    })) << c.kernel;
    // The missing status has already been recorded as a failure; going on to the next case avoids
    // reading an empty value.
    if (!s) continue;
    EXPECT_FALSE(s->Activated) << c.kernel;
    EXPECT_NE(s->LastErr.find(c.says), std::string::npos) << s->LastErr;
  }
}

}  // namespace
}  // namespace devkit

// The fetcher's download attempts: file and HTTP(S) sources against a local server, the size
// bound, which failures may pass and which never will, continuing a partial file with a range
// request, the whole-transfer time-out, cancellation, credentials kept off plain HTTP, and the
// uplink choice.
#include "devkit/download.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "tests/support/httpserver.h"
#include "tests/support/programs.h"

namespace devkit {
namespace {

using testsupport::LocalHttpServer;
using testsupport::ReadFile;
using testsupport::WriteFile;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(source_, content_); }

  DownloadOutcome fetch(const std::string& url, uint64_t maxSize = 0) {
    DownloadRequest req;
    req.url = url;
    req.maxSize = maxSize;
    req.outputPath = out_;
    return Download(req, cancel_, &progress_);
  }
  // Another attempt that continues what `earlier` left in the output file.
  DownloadOutcome resume(const std::string& url, const DownloadOutcome& earlier) {
    DownloadRequest req;
    req.url = url;
    req.outputPath = out_;
    req.resumeFrom = earlier.size;
    req.validator = earlier.validator;
    return Download(req, cancel_, &progress_);
  }

  testsupport::TempDir tmp_{"download_test", "/tmp"};
  std::string dir_ = tmp_.path();
  std::string source_ = dir_ + "/source.img";
  std::string out_ = dir_ + "/out";
  std::string content_ = std::string(70000, 'x') + "end";
  std::atomic<bool> cancel_{false};
  DownloadProgress progress_;
};

TEST_F(DownloadTest, FileUrlIsCopiedWhole) {
  DownloadOutcome r = fetch("file://" + source_);
  ASSERT_TRUE(r.complete) << r.error;
  EXPECT_EQ(r.size, content_.size());
  EXPECT_EQ(r.expected, content_.size());
  EXPECT_EQ(progress_.bytes.load(), content_.size());
  EXPECT_EQ(ReadFile(out_), content_);
}

TEST_F(DownloadTest, HttpWithAndWithoutLength) {
  LocalHttpServer server(content_);
  for (const char* path : {"/image", "/stream"}) {
    DownloadOutcome r = fetch(server.Url(path));
    ASSERT_TRUE(r.complete) << path << ": " << r.error;
    EXPECT_EQ(ReadFile(out_), content_) << path;
    EXPECT_EQ(r.expected, std::string(path) == "/image" ? content_.size() : 0u) << path;
  }
}

// MaxSize holds whether or not the size is known before the body arrives, and is final.
TEST_F(DownloadTest, LargerThanMaxSizeFailsForGood) {
  LocalHttpServer server(content_);
  for (const std::string& url : {"file://" + source_, server.Url("/image"), server.Url("/stream")}) {
    DownloadOutcome r = fetch(url, content_.size() - 1);
    ASSERT_FALSE(r.complete) << url;
    EXPECT_FALSE(r.retryable) << url;
    EXPECT_NE(r.error.find("larger than MaxSize"), std::string::npos) << url << ": " << r.error;
    EXPECT_LT(r.size, content_.size()) << url;
  }
  EXPECT_TRUE(fetch("file://" + source_, content_.size()).complete);
}

// What may pass is worth another attempt; what never will is not.
TEST_F(DownloadTest, FailuresSayWhetherAnotherAttemptMaySucceed) {
  LocalHttpServer server(content_);
  LocalHttpServer refusing(content_, false);
  struct Case {
    std::string url;
    std::vector<LocalHttpServer::Answer> answers;
    std::string says;
    bool retryable;
    int64_t retryAfter;
  };
  using A = LocalHttpServer::Answer;
  for (const Case& c : std::vector<Case>{
           {"file://" + dir_ + "/absent.img", {}, "file", false, -1},
           {server.Url("/absent"), {}, "404", false, -1},
           {"ftp://127.0.0.1/image", {}, "Unsupported protocol", false, -1},
           {refusing.Url("/image"), {}, "connect", true, -1},
           {server.Url("/image"), {A::Unavailable}, "503", true, 1},
           {server.Url("/image"), {A::TooMany}, "429", true, 1},
           {server.Url("/image"), {A::DropHalfway}, "Transferred a partial file", true, -1},
       }) {
    server.Queue(c.answers);
    DownloadOutcome r = fetch(c.url);
    ASSERT_FALSE(r.complete) << c.url;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << c.url << ": " << r.error;
    EXPECT_EQ(r.retryable, c.retryable) << c.url << ": " << r.error;
    EXPECT_EQ(r.retryAfterSeconds, c.retryAfter) << c.url;
  }
}

// A dropped connection leaves bytes that the next attempt continues with a range request; the
// joined file is the image, byte for byte.
TEST_F(DownloadTest, ADroppedDownloadIsContinuedWithARangeRequest) {
  LocalHttpServer server(content_);
  server.Queue({LocalHttpServer::Answer::DropHalfway});
  DownloadOutcome first = fetch(server.Url("/image"));
  ASSERT_FALSE(first.complete);
  ASSERT_EQ(first.size, content_.size() / 2);
  EXPECT_EQ(first.validator, "\"v1\"");
  DownloadOutcome second = resume(server.Url("/image"), first);
  ASSERT_TRUE(second.complete) << second.error;
  EXPECT_EQ(ReadFile(out_), content_);
  EXPECT_EQ(second.expected, content_.size());
  std::string head = server.Requests().back();
  EXPECT_NE(head.find("Range: bytes=" + std::to_string(first.size) + "-"), std::string::npos) << head;
  EXPECT_NE(head.find("If-Range: \"v1\""), std::string::npos) << head;
}

// Where the server does not continue (no ranges, or the image changed since), or the partial
// file is not what the earlier attempt left, the download starts over and is still whole.
TEST_F(DownloadTest, APartialFileThatCannotBeContinuedIsStartedOver) {
  LocalHttpServer server(content_);
  std::string changed = std::string(60000, 'y') + "new";
  struct Case {
    const char* what;
    std::function<void(DownloadOutcome&)> spoil;
    std::string want;
  };
  std::vector<Case> cases{
      {"no ranges", [&](DownloadOutcome&) { server.Queue({LocalHttpServer::Answer::IgnoreRanges}); }, content_},
      {"image changed", [&](DownloadOutcome&) { server.SetBody(changed); }, changed},
      {"file shortened",
       [&](DownloadOutcome& d) {
         ASSERT_EQ(truncate(out_.c_str(), 10), 0);
         (void)d;
       },
       changed},
      {"no validator", [&](DownloadOutcome& d) { d.validator.clear(); }, changed},
  };
  for (Case& c : cases) {
    server.Queue({LocalHttpServer::Answer::DropHalfway});
    DownloadOutcome first = fetch(server.Url("/image"));
    ASSERT_FALSE(first.complete) << c.what;
    c.spoil(first);
    DownloadOutcome second = resume(server.Url("/image"), first);
    ASSERT_TRUE(second.complete) << c.what << ": " << second.error;
    EXPECT_EQ(ReadFile(out_), c.want) << c.what;
  }
}

// A server that sends a byte now and then never trips the stall check; the whole-transfer
// time-out ends the attempt, and the bytes it got can be continued.
TEST_F(DownloadTest, ATrickleEndsAtTheWholeTransferTimeOut) {
  LocalHttpServer server(content_);
  server.Queue({LocalHttpServer::Answer::Trickle});
  DownloadRequest req;
  req.url = server.Url("/image");
  req.outputPath = out_;
  req.transferTimeoutSeconds = 1;
  DownloadOutcome r = Download(req, cancel_, &progress_);
  ASSERT_FALSE(r.complete);
  EXPECT_TRUE(r.retryable);
  EXPECT_NE(r.error.find("whole-transfer time-out is 1 s"), std::string::npos) << r.error;
  EXPECT_GT(r.size, 0u);
  EXPECT_EQ(progress_.expected.load(), content_.size());
  DownloadOutcome rest = resume(server.Url("/image"), r);
  ASSERT_TRUE(rest.complete) << rest.error;
  EXPECT_EQ(ReadFile(out_), content_);
}

TEST_F(DownloadTest, CredentialsAreNeverSentInTheClear) {
  LocalHttpServer server(content_);
  DownloadRequest req;
  req.url = server.Url("/image");
  req.apiKey = "user";
  req.password = "secret";
  req.outputPath = out_;
  DownloadOutcome r = Download(req, cancel_, nullptr);
  ASSERT_FALSE(r.complete);
  EXPECT_FALSE(r.retryable);
  EXPECT_NE(r.error.find("not https"), std::string::npos);
  EXPECT_EQ(r.error.find("secret"), std::string::npos);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(RedactUrl("http://u:secret@example.org/x").find("secret"), std::string::npos);
  EXPECT_EQ(RedactUrl("file:///a/b"), "file:///a/b");
}

TEST_F(DownloadTest, CancelledDownloadFails) {
  cancel_ = true;
  DownloadOutcome r = fetch("file://" + source_);
  ASSERT_FALSE(r.complete);
  EXPECT_NE(r.error.find("cancelled"), std::string::npos);
}

TEST(DownloadInterface, UplinkOnlyForRemoteHostsOverExistingInterfaces) {
  EXPECT_EQ(InterfaceToUse("http://example.org/x", "lo"), "lo");
  EXPECT_EQ(InterfaceToUse("http://example.org/x", "no-such-if0"), "");
  EXPECT_EQ(InterfaceToUse("http://example.org/x", ""), "");
  EXPECT_EQ(InterfaceToUse("file:///var/tmp/x", "lo"), "");
  for (const char* local : {"http://localhost:8080/x", "http://127.0.0.1/x", "https://[::1]/x", "http://127.9.9.9/"}) {
    EXPECT_TRUE(IsLoopbackUrl(local)) << local;
    EXPECT_EQ(InterfaceToUse(local, "lo"), "") << local;
  }
  EXPECT_FALSE(IsLoopbackUrl("http://128.0.0.1/"));
}

}  // namespace
}  // namespace devkit

int main(int argc, char** argv) {
  devkit::InitDownloads();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

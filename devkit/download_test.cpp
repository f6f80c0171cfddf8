// The fetcher's downloads: file and HTTP(S) sources against a local server, the size bound,
// failed and cancelled downloads, credentials kept off plain HTTP, and the uplink choice.
#include "devkit/download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/programs.h"

namespace devkit {
namespace {

using testsupport::LocalHttpServer;
using testsupport::ReadFile;
using testsupport::WriteFile;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/download_testXXXXXX";
    dir_ = mkdtemp(tmpl);
    source_ = dir_ + "/source.img";
    out_ = dir_ + "/out";
    WriteFile(source_, content_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  types::Result<DownloadResult> fetch(const std::string& url, uint64_t maxSize = 0) {
    DownloadRequest req{url, "", maxSize, "", "", out_};
    return Download(req, cancel_);
  }

  std::string dir_, source_, out_;
  std::string content_ = std::string(70000, 'x') + "end";
  std::atomic<bool> cancel_{false};
};

TEST_F(DownloadTest, FileUrlIsCopiedWhole) {
  auto r = fetch("file://" + source_);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->size, content_.size());
  EXPECT_EQ(ReadFile(out_), content_);
}

TEST_F(DownloadTest, HttpWithAndWithoutLength) {
  LocalHttpServer server(content_);
  for (const char* path : {"/image", "/stream"}) {
    auto r = fetch(server.Url(path));
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().text;
    EXPECT_EQ(ReadFile(out_), content_) << path;
  }
}

// MaxSize holds whether or not the size is known before the body arrives.
TEST_F(DownloadTest, LargerThanMaxSizeFails) {
  LocalHttpServer server(content_);
  for (const std::string& url : {"file://" + source_, server.Url("/image"), server.Url("/stream")}) {
    auto r = fetch(url, content_.size() - 1);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_NE(r.error().text.find("larger than MaxSize"), std::string::npos) << url << ": " << r.error().text;
  }
  EXPECT_TRUE(fetch("file://" + source_, content_.size()).ok());
}

TEST_F(DownloadTest, MissingUnreachableAndRefusedSourcesFail) {
  LocalHttpServer server(content_);
  struct Case {
    std::string url;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{{"file://" + dir_ + "/absent.img", "file"},
                                         {server.Url("/absent"), "404"},
                                         {"http://127.0.0.1:1/image", "connect"},
                                         {"ftp://127.0.0.1/image", "Unsupported protocol"}}) {
    auto r = fetch(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << c.url << ": " << r.error().text;
  }
}

TEST_F(DownloadTest, CredentialsAreNeverSentInTheClear) {
  LocalHttpServer server(content_);
  DownloadRequest req{server.Url("/image"), "", 0, "user", "secret", out_};
  auto r = Download(req, cancel_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("not https"), std::string::npos);
  EXPECT_EQ(r.error().text.find("secret"), std::string::npos);
  EXPECT_EQ(RedactUrl("http://u:secret@example.org/x").find("secret"), std::string::npos);
  EXPECT_EQ(RedactUrl("file:///a/b"), "file:///a/b");
}

TEST_F(DownloadTest, CancelledDownloadFails) {
  cancel_ = true;
  auto r = fetch("file://" + source_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("cancelled"), std::string::npos);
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

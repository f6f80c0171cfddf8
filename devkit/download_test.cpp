#include "devkit/download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "devkit/testsupport.h"

namespace devkit {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// A small HTTP server on 127.0.0.1 for the duration of a test: /image has a length, /stream
// is sent without one (chunked), anything else is 404. Serves until destroyed.
class LocalHttpServer {
 public:
  explicit LocalHttpServer(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalHttpServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      std::string response;
      if (path == "/image") {
        response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                   "\r\nConnection: close\r\n\r\n" + body_;
      } else if (path == "/stream") {
        char size[32];
        snprintf(size, sizeof size, "%zx", body_.size());
        response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + std::string(size) +
                   "\r\n" + body_ + "\r\n0\r\n\r\n";
      } else {
        response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      size_t sent = 0;
      while (sent < response.size()) {
        ssize_t n = write(c, response.data() + sent, response.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/download_testXXXXXX";
    dir_ = mkdtemp(tmpl);
    source_ = dir_ + "/source.img";
    out_ = dir_ + "/out";
    WriteFile(source_, content_);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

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

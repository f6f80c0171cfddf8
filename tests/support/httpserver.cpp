// The test's HTTP server: one connection at a time, on its own thread.
#include "tests/support/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace testsupport {
namespace {

// Sends all of `data` unless the client goes or the server stops; false when it did not.
bool sendAll(int c, const std::string& data, const std::atomic<bool>& stop) {
  size_t sent = 0;
  // One send may take only part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
  // vanished client into an error return; without it SIGPIPE could end the whole test process.
  while (sent < data.size() && !stop) {
    ssize_t n = ::send(c, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return sent == data.size();
}

// The value of header `name` in the request head, or empty.
std::string headerValue(const std::string& request, const std::string& name) {
  size_t pos = request.find("\r\n");
  // `pos` stays on the line feed pair before the header to look at, so the request line itself is
  // never compared.
  while (pos != std::string::npos && pos + 2 < request.size()) {
    size_t end = request.find("\r\n", pos + 2);
    std::string line = request.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
    // The size check comes first because it makes line[name.size()] a valid index. The colon check
    // stops a longer header name that merely begins with `name` from matching.
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      size_t v = line.find_first_not_of(' ', name.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
    pos = end;
  }
  return "";
}

}  // namespace

LocalHttpServer::LocalHttpServer(std::string body, bool listening) : body_(std::move(body)) {
  etag_ = "\"v1\"";
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The port was left 0 for bind, so the kernel picked a free one and only getsockname can tell
  // which.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (listening) Listen();
  // The thread starts last, since serve() uses fd_ without a lock and needs it set.
  thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  // serve() loops until it sees stop_, so the flag is set before the join; the socket is closed
  // only once the thread no longer uses it.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string LocalHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LocalHttpServer::Listen() { ::listen(fd_, 8); }
void LocalHttpServer::Hold() { held_ = true; }
void LocalHttpServer::Release() { held_ = false; }

void LocalHttpServer::Queue(std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_.insert(answers_.end(), answers.begin(), answers.end());
}

void LocalHttpServer::SetBody(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  body_ = std::move(body);
  // Body and ETag change under one lock, so answer() copies a matching pair. The first call gives
  // "v2", and an If-Range that still names "v1" then gets the whole new body.
  etag_ = "\"v" + std::to_string(++version_) + "\"";
}

std::vector<std::string> LocalHttpServer::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void LocalHttpServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms timeout lets an idle server notice stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // accept4 also fails while the socket is not listening yet; the loop just tries again until
    // Listen() has been called.
    if (c < 0) continue;
    std::string request;
    char buf[2048];
    // The head may arrive in several pieces, so reading goes on to the blank line. If the client
    // closes earlier, answer() gets what there is.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    while (held_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The request is recorded in here, after the hold, so Requests() does not show a held request
    // before Release().
    answer(c, request);
    ::close(c);
  }
}

void LocalHttpServer::answer(int c, const std::string& request) {
  // The path is taken from offset 4, after "GET ". For "GET /image HTTP/1.1" the next space is at
  // 10, which gives the six characters "/image".
  size_t sp = request.find(' ', 4);
  std::string path = request.size() > 4 && sp != std::string::npos ? request.substr(4, sp - 4) : "";
  std::string body, etag;
  Answer how = Answer::Serve;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request.substr(0, request.find("\r\n\r\n")));
    // Copies are taken so that the lock is not held while sending, which a trickle can draw out
    // for long.
    body = body_;
    etag = etag_;
    // Other paths leave the queue alone, so a stray 404 does not use up an answer meant for the
    // image.
    if ((path == "/image" || path == "/stream") && !answers_.empty()) {
      how = answers_.front();
      answers_.pop_front();
    }
  }
  if (path != "/image" && path != "/stream") {
    sendAll(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", stop_);
    return;
  }
  if (how == Answer::Unavailable || how == Answer::TooMany) {
    sendAll(c,
            std::string(how == Answer::Unavailable ? "HTTP/1.1 503 Service Unavailable"
                                                   : "HTTP/1.1 429 Too Many Requests") +
                "\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            stop_);
    return;
  }
  if (path == "/stream") {
    char size[32];
    // The whole body goes out as one chunk with its size in hexadecimal (300 bytes are "12c"), and
    // a chunk of size 0 ends it.
    std::snprintf(size, sizeof size, "%zx", body.size());
    sendAll(c,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + std::string(size) + "\r\n" +
                body + "\r\n0\r\n\r\n",
            stop_);
    return;
  }
  // A range is served when asked for and its If-Range (if any) names the current body.
  size_t from = 0;
  std::string range = headerValue(request, "Range");
  std::string ifRange = headerValue(request, "If-Range");
  unsigned long long first = 0;
  bool ranged = how != Answer::IgnoreRanges && std::sscanf(range.c_str(), "bytes=%llu-", &first) == 1 &&
                (ifRange.empty() || ifRange == etag);
  // Past this check a ranged body holds at least first + 1 bytes, so substr cannot throw and
  // size() - 1 below cannot wrap.
  if (ranged && first >= body.size()) {
    sendAll(c,
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(body.size()) +
                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            stop_);
    return;
  }
  if (ranged) from = static_cast<size_t>(first);
  std::string rest = body.substr(from);
  // With a 10 byte body and "bytes=4-", `rest` is 6 bytes and the header says "bytes 4-9/10".
  std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                  std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n"
                            : "HTTP/1.1 200 OK\r\n";
  head += "Content-Length: " + std::to_string(rest.size()) + "\r\n";
  if (how != Answer::IgnoreRanges) head += "ETag: " + etag + "\r\nAccept-Ranges: bytes\r\n";
  head += "Connection: close\r\n\r\n";
  if (!sendAll(c, head, stop_)) return;
  if (how == Answer::DropHalfway) {
    // Content-Length has already promised all of `rest`, so the client can tell that the body was
    // cut short.
    sendAll(c, rest.substr(0, rest.size() / 2), stop_);
    return;
  }
  if (how == Answer::Trickle) {
    for (size_t i = 0; i < rest.size() && !stop_; ++i) {
      if (!sendAll(c, rest.substr(i, 1), stop_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return;
  }
  sendAll(c, rest, stop_);
}

}  // namespace testsupport

// A small HTTP server on 127.0.0.1 for the duration of a test, with the faults of a real image
// server on demand: refused connections, overload answers, a connection dropped half way, a
// trickle, and no range support.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// /image has a length, a strong ETag and serves "Range: bytes=N-" (honouring If-Range); /stream
// is sent without a length (chunked); anything else is 404. While held, answers wait for
// Release().
class LocalHttpServer {
 public:
  // How the server answers one request for /image or /stream.
  enum class Answer {
    Serve,         // the body, or the asked range of it
    Unavailable,   // 503 with Retry-After: 1
    TooMany,       // 429 with Retry-After: 1
    DropHalfway,   // the headers and half the body, then the connection closes
    Trickle,       // the headers, then one byte every 100 ms until the client goes
    IgnoreRanges,  // the whole body with 200, whatever range was asked
  };

  // Not `listening`: the port is bound but connections are refused until Listen().
  explicit LocalHttpServer(std::string body, bool listening = true);
  ~LocalHttpServer();
  std::string Url(const std::string& path) const;
  void Listen();
  void Hold();
  void Release();
  // The next requests get these answers, one each, in order; later ones get Serve.
  void Queue(std::vector<Answer> answers);
  // A new body, with a new ETag.
  void SetBody(std::string body);
  // The head of every request served so far.
  std::vector<std::string> Requests();

 private:
  void serve();
  void answer(int c, const std::string& request);

  std::mutex mu_;  // guards body_, etag_, answers_, requests_
  std::string body_;
  std::string etag_;
  int version_ = 1;
  std::deque<Answer> answers_;
  std::vector<std::string> requests_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::thread thread_;
};

}  // namespace testsupport

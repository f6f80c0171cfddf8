// One libcurl download attempt into a file: size limit, free space, range requests, time-outs.
#include "devkit/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <strings.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "types/recordfile.h"

namespace devkit {
namespace {

// Space that running downloads have claimed in a directory and not yet written, so that two
// downloads started together do not both count the same free bytes.
class SpaceClaims {
 public:
  struct Claim {
    std::string dir;
    uint64_t bytes = 0;
    const std::atomic<uint64_t>* written = nullptr;  // bytes of the claim already on disk
  };

  // Claims `c.bytes` when the free space of `c.dir` covers them beside every other claim there;
  // otherwise the error says how many bytes are missing.
  std::string Take(Claim* c) {
    struct statvfs fs;
    if (::statvfs(c->dir.c_str(), &fs) != 0) return types::SysErrorText("statvfs", c->dir, errno);
    const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t claimed = 0;
    for (const Claim* other : claims_) {
      uint64_t done = other->written->load();
      if (other->dir == c->dir && other->bytes > done) claimed += other->bytes - done;
    }
    const uint64_t available = free > claimed ? free - claimed : 0;
    if (c->bytes > available) {
      return "not enough free space in " + c->dir + ": the image needs " + std::to_string(c->bytes) + " bytes, " +
             std::to_string(available) + " are free (" + std::to_string(c->bytes - available) + " short)";
    }
    claims_.push_back(c);
    return "";
  }

  void Release(const Claim* c) {
    std::lock_guard<std::mutex> lock(mu_);
    claims_.erase(std::remove(claims_.begin(), claims_.end(), c), claims_.end());
  }

 private:
  std::mutex mu_;
  std::vector<const Claim*> claims_;
};

SpaceClaims& spaceClaims() {
  static SpaceClaims claims;
  return claims;
}

// What the response headers said, for the response that carries the body (headers of
// redirects and interim responses are dropped when the next status line arrives).
struct Headers {
  std::string etag, lastModified;
  bool hasContentRange = false;
  uint64_t rangeStart = 0, rangeTotal = 0;
};

struct Sink {
  CURL* curl = nullptr;
  int fd = -1;
  bool http = false;
  uint64_t offset = 0;   // bytes of an earlier attempt the response continues
  uint64_t written = 0;  // bytes in the file
  std::atomic<uint64_t> claimedWritten{0};
  uint64_t maxSize = 0;
  bool started = false;
  bool tooLarge = false;
  std::string noSpace;
  int writeErrno = 0;
  Headers headers;
  SpaceClaims::Claim claim;
  bool claimed = false;
  DownloadProgress* progress = nullptr;
  const std::atomic<bool>* cancel = nullptr;
};

std::string trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return std::string(v);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    sink.headers = Headers{};
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = trimmed(line.substr(0, colon));
  std::string value = trimmed(line.substr(colon + 1));
  if (strcasecmp(name.c_str(), "ETag") == 0) {
    sink.headers.etag = value;
  } else if (strcasecmp(name.c_str(), "Last-Modified") == 0) {
    sink.headers.lastModified = value;
  } else if (strcasecmp(name.c_str(), "Content-Range") == 0) {
    unsigned long long first = 0, last = 0, total = 0;
    if (std::sscanf(value.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3) {
      sink.headers.hasContentRange = true;
      sink.headers.rangeStart = first;
      sink.headers.rangeTotal = total;
    }
  }
  return n;
}

std::string tooLargeText(uint64_t maxSize) {
  return "image is larger than MaxSize " + std::to_string(maxSize) + " bytes";
}

// Before the first byte of the body is written: whether the response continues the earlier
// bytes (else they are dropped), the whole size, and room for it on disk.
bool beginBody(Sink& sink) {
  sink.started = true;
  long code = 0;
  curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &code);
  const bool continues =
      sink.http && code == 206 && sink.headers.hasContentRange && sink.headers.rangeStart == sink.offset;
  if (sink.offset > 0 && !continues) {
    if (::ftruncate(sink.fd, 0) != 0 || ::lseek(sink.fd, 0, SEEK_SET) != 0) {
      sink.writeErrno = errno;
      return false;
    }
    sink.offset = 0;
    sink.written = 0;
  }
  curl_off_t rest = -1;
  curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &rest);
  uint64_t expected = 0;
  if (continues && sink.headers.rangeTotal > 0) {
    expected = sink.headers.rangeTotal;
  } else if (rest >= 0) {
    expected = sink.offset + static_cast<uint64_t>(rest);
  }
  if (sink.maxSize != 0 && expected > sink.maxSize) {
    sink.tooLarge = true;
    return false;
  }
  if (sink.progress != nullptr) {
    sink.progress->expected.store(expected);
    sink.progress->bytes.store(sink.written);
  }
  // The space the rest needs: the announced size, or at most MaxSize when the server gave none.
  const uint64_t whole = expected != 0 ? expected : sink.maxSize;
  if (whole > sink.written) {
    sink.claim.bytes = whole - sink.written;
    sink.claim.written = &sink.claimedWritten;
    sink.noSpace = spaceClaims().Take(&sink.claim);
    if (!sink.noSpace.empty()) return false;
    sink.claimed = true;
  }
  return true;
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  size_t n = size * count;
  if (!sink.started && !beginBody(sink)) return 0;  // makes curl stop with a write error
  if (sink.maxSize != 0 && sink.written + n > sink.maxSize) {
    sink.tooLarge = true;
    return 0;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(sink.fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink.writeErrno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  sink.written += n;
  sink.claimedWritten.fetch_add(n);
  if (sink.progress != nullptr) sink.progress->bytes.store(sink.written);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const Sink& sink = *static_cast<const Sink*>(user);
  return sink.cancel->load() ? 1 : 0;  // non-zero aborts the transfer
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool hasScheme(const std::string& url, const char* scheme) {
  size_t n = std::strlen(scheme);
  return url.size() >= n && strncasecmp(url.c_str(), scheme, n) == 0;
}
bool isHttps(const std::string& url) { return hasScheme(url, "https://"); }
bool isHttp(const std::string& url) { return hasScheme(url, "http://") || isHttps(url); }

// Failures of the network or of an overloaded server, which a later attempt may not meet.
bool transientCurlError(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// HTTP answers that say "not now" rather than "never": server errors, a request time-out,
// too many requests.
bool transientHttpStatus(long code) { return code >= 500 || code == 408 || code == 429; }

// The validator a range request may name: a strong ETag, else Last-Modified; empty when the
// response gave neither, and then the bytes cannot be trusted to continue.
std::string validatorOf(const Headers& h) {
  if (!h.etag.empty() && !h.etag.starts_with("W/")) return h.etag;
  return h.lastModified;
}

}  // namespace

std::string RedactUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
  char* password = nullptr;
  bool hasPassword = curl_url_get(u.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
  curl_free(password);
  if (!hasPassword) return url;
  curl_url_set(u.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return "(URL withheld)";
  std::string redacted(out);
  curl_free(out);
  return redacted;
}

void InitDownloads() { curl_global_init(CURL_GLOBAL_DEFAULT); }

bool IsLoopbackUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
  std::string h(host);
  curl_free(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h == "localhost" || h == "[::1]" || h.rfind("127.", 0) == 0;
}

std::string InterfaceToUse(const std::string& url, const std::string& ifName) {
  if (ifName.empty() || strncasecmp(url.c_str(), "file:", 5) == 0 || IsLoopbackUrl(url)) return "";
  if (if_nametoindex(ifName.c_str()) == 0) return "";
  return ifName;
}

DownloadOutcome Download(const DownloadRequest& req, const std::atomic<bool>& cancel, DownloadProgress* progress) {
  DownloadOutcome out;
  if ((!req.apiKey.empty() || !req.password.empty()) && !isHttps(req.url)) {
    out.error = "refusing to send credentials over a connection that is not https";
    return out;
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    out.error = "cannot start a download (curl_easy_init failed)";
    out.retryable = true;
    return out;
  }

  Sink sink;
  sink.curl = curl.get();
  sink.http = isHttp(req.url);
  sink.maxSize = req.maxSize;
  sink.cancel = &cancel;
  sink.progress = progress;
  size_t slash = req.outputPath.rfind('/');
  sink.claim.dir = slash == std::string::npos ? "." : slash == 0 ? "/" : req.outputPath.substr(0, slash);
  sink.fd = ::open(req.outputPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (sink.fd < 0) {
    out.error = types::SysErrorText("open", req.outputPath, errno);
    out.retryable = true;
    return out;
  }
  // Earlier bytes are continued only when they are all there, came from http and the server
  // named their version; anything else starts over.
  struct stat st;
  const bool canContinue = sink.http && req.resumeFrom > 0 && !req.validator.empty() && ::fstat(sink.fd, &st) == 0 &&
                           static_cast<uint64_t>(st.st_size) == req.resumeFrom;
  if (canContinue) {
    sink.offset = req.resumeFrom;
    sink.written = req.resumeFrom;
  }
  if (::ftruncate(sink.fd, static_cast<off_t>(sink.written)) != 0 ||
      ::lseek(sink.fd, static_cast<off_t>(sink.written), SEEK_SET) < 0) {
    out.error = types::SysErrorText("truncate", req.outputPath, errno);
    out.retryable = true;
    ::close(sink.fd);
    return out;
  }
  if (progress != nullptr) progress->bytes.store(sink.written);

  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Only the transports this agent serves, also after a redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "file,http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, req.transferTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  std::unique_ptr<curl_slist, ListDeleter> headers;
  const std::string range = std::to_string(sink.offset) + "-";
  const std::string ifRange = "If-Range: " + req.validator;
  if (sink.offset > 0) {
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    headers.reset(curl_slist_append(nullptr, ifRange.c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  std::string ifName = InterfaceToUse(req.url, req.ifName);
  if (!ifName.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ifName.c_str());
  if (!req.apiKey.empty() || !req.password.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, req.apiKey.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
  }

  CURLcode rc = curl_easy_perform(c);
  if (sink.claimed) spaceClaims().Release(&sink.claim);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // A whole answer without a body to a range request: the image is empty now.
  if (rc == CURLE_OK && !sink.started && sink.offset > 0 && code != 206) {
    sink.written = ::ftruncate(sink.fd, 0) == 0 ? 0 : sink.written;
  }
  // The image must be on disk before it is reported complete: a power loss must not leave a
  // "downloaded" image with missing data.
  int syncErr = (rc == CURLE_OK && ::fdatasync(sink.fd) != 0) ? errno : 0;
  int closeErr = ::close(sink.fd) == 0 ? syncErr : errno;

  out.size = sink.written;
  out.expected = progress != nullptr ? progress->expected.load() : 0;
  out.validator = sink.http && sink.started ? validatorOf(sink.headers) : "";
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    out.error = tooLargeText(req.maxSize);
  } else if (cancel.load()) {
    out.error = "download cancelled";
  } else if (!sink.noSpace.empty()) {
    out.error = sink.noSpace;
    out.retryable = true;
  } else if (sink.writeErrno != 0) {
    out.error = types::SysErrorText("write", req.outputPath, sink.writeErrno);
    out.retryable = true;
  } else if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    out.error = "download of " + RedactUrl(req.url) + " failed: " + curl_easy_strerror(rc) + " (" + detail + ")";
    if (rc == CURLE_OPERATION_TIMEDOUT && sink.written > 0) {
      out.error += "; the whole-transfer time-out is " + std::to_string(req.transferTimeoutSeconds) + " s";
    }
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
      // A range the server cannot serve: the earlier bytes are dropped and the next attempt
      // starts over.
      out.retryable = transientHttpStatus(code) || (code == 416 && sink.offset > 0);
      if (code == 416) out.validator.clear();
      curl_off_t after = -1;
      // 0 when the answer had no Retry-After, which asks for no more than the back-off anyway.
      if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0) out.retryAfterSeconds = after;
    } else {
      out.retryable = transientCurlError(rc);
    }
  } else if (closeErr != 0) {
    out.error = types::SysErrorText("close", req.outputPath, closeErr);
    out.retryable = true;
  } else if (req.maxSize != 0 && sink.written > req.maxSize) {
    out.error = tooLargeText(req.maxSize);
  } else {
    out.complete = true;
  }
  return out;
}

}  // namespace devkit

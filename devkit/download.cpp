// libcurl download into a file with a size limit and cancellation.
#include "devkit/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "types/recordfile.h"

namespace devkit {
namespace {

struct Sink {
  int fd = -1;
  uint64_t written = 0;
  uint64_t maxSize = 0;
  bool tooLarge = false;
  int writeErrno = 0;
  const std::atomic<bool>* cancel = nullptr;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink.maxSize != 0 && sink.written + n > sink.maxSize) {
    sink.tooLarge = true;
    return 0;  // makes curl stop with a write error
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
  return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const Sink& sink = *static_cast<const Sink*>(user);
  return sink.cancel->load() ? 1 : 0;  // non-zero aborts the transfer
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool isHttps(const std::string& url) { return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }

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

types::Result<DownloadResult> Download(const DownloadRequest& req, const std::atomic<bool>& cancel) {
  if ((!req.apiKey.empty() || !req.password.empty()) && !isHttps(req.url)) {
    return types::Error{"refusing to send credentials over a connection that is not https"};
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return types::Error{"cannot start a download (curl_easy_init failed)"};

  Sink sink;
  sink.maxSize = req.maxSize;
  sink.cancel = &cancel;
  sink.fd = ::open(req.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (sink.fd < 0) return types::Error{types::SysErrorText("open", req.outputPath, errno)};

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
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that moves less than one byte a second for a minute is stalled.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (req.maxSize != 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxSize));
  std::string ifName = InterfaceToUse(req.url, req.ifName);
  if (!ifName.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ifName.c_str());
  if (!req.apiKey.empty() || !req.password.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, req.apiKey.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
  }

  CURLcode rc = curl_easy_perform(c);
  // The image must be on disk before it is reported complete: a power loss must not leave a
  // "downloaded" image with missing data.
  int syncErr = (rc == CURLE_OK && ::fdatasync(sink.fd) != 0) ? errno : 0;
  int closeErr = ::close(sink.fd) == 0 ? syncErr : errno;

  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return types::Error{"image is larger than MaxSize " + std::to_string(req.maxSize) + " bytes"};
  }
  if (cancel.load()) return types::Error{"download cancelled"};
  if (sink.writeErrno != 0) return types::Error{types::SysErrorText("write", req.outputPath, sink.writeErrno)};
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return types::Error{"download of " + RedactUrl(req.url) + " failed: " + curl_easy_strerror(rc) + " (" + detail +
                        ")"};
  }
  if (closeErr != 0) return types::Error{types::SysErrorText("close", req.outputPath, closeErr)};
  if (req.maxSize != 0 && sink.written > req.maxSize) {
    return types::Error{"image is larger than MaxSize " + std::to_string(req.maxSize) + " bytes"};
  }
  return DownloadResult{sink.written};
}

}  // namespace devkit

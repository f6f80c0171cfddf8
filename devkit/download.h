// One download attempt with libcurl (file://, http://, https://) into a file: a size limit
// enforced while the bytes arrive, a free-space check before the body is written, a range
// request that continues an earlier partial file, a whole-transfer time-out beside the stall
// check, and a cancel flag. The outcome says whether trying again later may succeed. Runs on the
// thread that calls it; touches no agent state.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace devkit {

// A transfer that moves less than this many bytes a second for kStallSeconds is stalled.
inline constexpr long kStallBytesPerSecond = 1;
inline constexpr long kStallSeconds = 60;
inline constexpr long kConnectTimeoutSeconds = 30;
// The default bound on one whole attempt; a retry continues where the attempt stopped wherever
// the server allows range requests, so a large image still arrives over a slow link.
inline constexpr long kDefaultTransferTimeoutSeconds = 3600;

struct DownloadRequest {
  std::string url;
  std::string ifName;    // bind to this interface for remote hosts; empty: any
  uint64_t maxSize = 0;  // 0: no limit
  std::string apiKey;    // with password: the user and password for HTTP authentication
  std::string password;
  std::string outputPath;   // created; its first resumeFrom bytes are kept when they can be continued
  uint64_t resumeFrom = 0;  // bytes of an earlier attempt already in outputPath
  std::string validator;    // the ETag or Last-Modified those bytes came with (If-Range)
  long transferTimeoutSeconds = kDefaultTransferTimeoutSeconds;
};

// What a running download has done so far; written by the download, read by anyone.
struct DownloadProgress {
  std::atomic<uint64_t> bytes{0};     // bytes in the output file
  std::atomic<uint64_t> expected{0};  // the whole image's size once the server said it; 0 while unknown
};

struct DownloadOutcome {
  bool complete = false;
  std::string error;               // why it is not complete; never holds a credential
  bool retryable = false;          // a later attempt may succeed (network, server overload, full disk)
  int64_t retryAfterSeconds = -1;  // the server's Retry-After, or -1
  uint64_t size = 0;               // bytes in the output file
  uint64_t expected = 0;           // the whole image's size, 0 when the server did not say
  std::string validator;           // what a range request for the rest must name; empty: start over
};

// Call once in main before any thread starts.
void InitDownloads();

// One attempt at `req.url` into `req.outputPath`.
DownloadOutcome Download(const DownloadRequest& req, const std::atomic<bool>& cancel, DownloadProgress* progress);

// The interface a download of `url` binds to: `ifName` when it names an existing interface and
// the host is remote (file:// and loopback hosts need no uplink); otherwise empty (any).
std::string InterfaceToUse(const std::string& url, const std::string& ifName);

// True when the URL's host is this machine (localhost, 127.0.0.0/8, ::1), where binding to an
// uplink makes no sense.
bool IsLoopbackUrl(const std::string& url);

// The URL with any password it carries replaced, fit for a log line or a status record.
std::string RedactUrl(const std::string& url);

}  // namespace devkit

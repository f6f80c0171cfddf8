// One download with libcurl (file://, http://, https://) into a file, with a size limit and a
// cancel flag. Runs on the thread that calls it; touches no agent state.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "types/result.h"

namespace devkit {

struct DownloadRequest {
  std::string url;
  std::string ifName;    // bind to this interface for remote hosts; empty: any
  uint64_t maxSize = 0;  // 0: no limit
  std::string apiKey;    // with password: the user and password for HTTP authentication
  std::string password;
  std::string outputPath;  // created or truncated
};

struct DownloadResult {
  uint64_t size = 0;
};

// Call once in main before any thread starts.
void InitDownloads();

// Downloads `req.url` into `req.outputPath`. The error text says what failed (not found,
// unreachable, too large, cancelled, ...) and never holds a credential.
types::Result<DownloadResult> Download(const DownloadRequest& req, const std::atomic<bool>& cancel);

// The interface a download of `url` binds to: `ifName` when it names an existing interface and
// the host is remote (file:// and loopback hosts need no uplink); otherwise empty (any).
std::string InterfaceToUse(const std::string& url, const std::string& ifName);

// True when the URL's host is this machine (localhost, 127.0.0.0/8, ::1), where binding to an
// uplink makes no sense.
bool IsLoopbackUrl(const std::string& url);

// The URL with any password it carries replaced, fit for a log line or a status record.
std::string RedactUrl(const std::string& url);

}  // namespace devkit

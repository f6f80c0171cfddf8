// Test helper: captures what the logger writes while it is in scope.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "types/log.h"
#include "types/testing/loghooks.h"

namespace types::testing {

class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("logcapture", MFD_CLOEXEC)) { log::SetOutputFd(fd_); }
  ~LogCapture() {
    log::SetOutputFd(1);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int fd() const { return fd_; }

  // Everything written so far.
  std::string Text() const {
    log::Flush();
    struct stat st;
    if (::fstat(fd_, &st) != 0) return {};
    std::string out(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = ::pread(fd_, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  // Everything written so far with the date and time prefix of each log line removed.
  std::string Lines() const {
    std::string text = Text(), out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      end = end == std::string::npos ? text.size() : end + 1;
      std::string line = text.substr(pos, end - pos);
      out += line.size() >= kPrefixLength ? line.substr(kPrefixLength) : line;
      pos = end;
    }
    return out;
  }

  // True when some written line ends with `text` (after the date and time prefix).
  bool HasLine(const std::string& text) const {
    std::string all = Text();
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string_view line(all.data() + pos, end - pos);
      if (line.size() >= text.size() && line.substr(line.size() - text.size()) == text) return true;
      pos = end + 1;
    }
    return false;
  }
  // Forgets what was written so far.
  void Clear() {
    if (::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
  }

  // "YYYY/MM/DD HH:MM:SS.uuuuuu "
  static constexpr size_t kPrefixLength = 27;

 private:
  int fd_;
};

}  // namespace types::testing

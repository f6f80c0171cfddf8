// Test helper: collects everything the logger writes while it is alive.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "types/log.h"

namespace keymint::testing {

class CapturedOutput {
 public:
  CapturedOutput() : fd_(::memfd_create("keymint-output", MFD_CLOEXEC)) { types::log::SetOutputFd(fd_); }
  ~CapturedOutput() {
    types::log::SetOutputFd(1);
    ::close(fd_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }
  void Clear() {
    if (::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
  }

 private:
  int fd_;
};

}  // namespace keymint::testing

// A guest's serial console kept in a file: what QEMU sends on the console socket is appended to
// the domain's console file; when the file would pass kConsoleFileLimit it becomes console.old
// (replacing the one before) and a new file starts, so a guest's console never takes more than
// twice the limit.
#pragma once

#include <cstddef>
#include <string>

namespace devkit {

inline constexpr size_t kConsoleFileLimit = 1024 * 1024;

class ConsoleLog {
 public:
  // Takes the connected console socket `fd`.
  ConsoleLog(int fd, std::string path);
  ~ConsoleLog();
  ConsoleLog(const ConsoleLog&) = delete;
  ConsoleLog& operator=(const ConsoleLog&) = delete;

  int fd() const { return socket_; }
  // Moves what the socket holds into the file; false once QEMU has closed its end.
  bool Drain();

 private:
  void write(const char* data, size_t size);
  void open();

  int socket_;
  std::string path_;
  int file_ = -1;
  size_t size_ = 0;
};

}  // namespace devkit

// Record files: bounded non-blocking reads and crash-safe atomic replacement.
#include "types/recordfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "types/log.h"

namespace types {
namespace {

std::atomic<unsigned long> tempCounter{0};

// The umask the program said it keeps (NoteFixedUmask), or -1: unknown, always fchmod.
std::atomic<int> fixedUmask{-1};

// The process id for temporary names, asked once per process: a forked child asks again.
std::atomic<pid_t> cachedPid{0};
void forgetPid() { cachedPid.store(0, std::memory_order_relaxed); }
pid_t processId() {
  pid_t pid = cachedPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool registered = pthread_atfork(nullptr, nullptr, forgetPid) == 0;
    (void)registered;
    pid = ::getpid();
    cachedPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The file was created with `mode` less the umask: the mode is right unless the umask is unknown
// or narrows it.
bool needsChmod(mode_t mode) {
  int mask = fixedUmask.load(std::memory_order_relaxed);
  return mask < 0 || (mode & static_cast<mode_t>(mask)) != 0;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, std::string_view content, const std::string& path) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{SysErrorText("write", path, errno)};
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// Writes the content into a fresh temporary in `dir`; gives its path or an error.
Result<std::string> writeTemporary(const std::string& dir, std::string_view content, std::string_view writer,
                                   mode_t mode) {
  std::string tmp;
  int fd = -1;
  // A name left by an earlier process of the same pid is skipped, not reused.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir + "/" + TemporaryPrefix(writer) + std::to_string(processId()) + "-" +
          std::to_string(tempCounter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error{SysErrorText("open", tmp, errno)};
  // The umask must not narrow the mode that readers of other agents rely on.
  Status s;
  if (needsChmod(mode) && ::fchmod(fd, mode) != 0) s = Error{SysErrorText("chmod", tmp, errno)};
  if (s) s = writeAll(fd, content, tmp);
  if (s && ::fdatasync(fd) != 0) s = Error{SysErrorText("sync", tmp, errno)};
  if (::close(fd) != 0 && s) s = Error{SysErrorText("close", tmp, errno)};
  if (!s) {
    ::unlink(tmp.c_str());
    return s.error();
  }
  return tmp;
}

// Reads the directory through its own descriptor rather than ListDirectory, so that each unlink
// acts on the directory that was listed, whatever its path names by then.
void removeStaleIn(const std::string& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
      ::unlinkat(dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

}  // namespace

namespace {

void writeOrEnd(std::string_view json, const std::string& path, std::string_view writer, bool pathInFatalLine) {
  Status s = WriteFileAtomic(path, json, writer, 0644);
  if (!s) log::Fatalf("{}{}", s.error().text, pathInFatalLine ? std::string_view(path) : std::string_view());
}

}  // namespace

std::string SysErrorText(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

std::string TemporaryPrefix(std::string_view writer) { return ".tmp-" + std::string(writer) + "-"; }

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

constexpr int kRecordOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;

Error openError(const std::string& path, int err) {
  // A symbolic link could lead outside the agents' directories: it is refused, not followed.
  if (err == ELOOP) return Error{"read " + path + ": is a symbolic link", ErrorKind::kHostile};
  return Error{SysErrorText("open", path, err)};
}

// Reads the record file open at `fd` whole, and closes it; `opened` gets its fstat when given.
Result<std::string> readOpened(int fd, const std::string& path, struct stat* opened = nullptr) {
  struct stat own;
  struct stat& st = opened != nullptr ? *opened : own;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error{SysErrorText("stat", path, err)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{"read " + path + ": not a regular file", ErrorKind::kHostile};
  }
  if (static_cast<size_t>(st.st_size) > kMaxRecordFileSize) {
    ::close(fd);
    return Error{"read " + path + ": file of " + std::to_string(st.st_size) + " bytes exceeds the limit of " +
                     std::to_string(kMaxRecordFileSize) + " bytes",
                 ErrorKind::kOverBound};
  }
  std::string content;
  content.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (content.size() > kMaxRecordFileSize) {
        ::close(fd);
        return Error{"read " + path + ": file grew past the limit of " + std::to_string(kMaxRecordFileSize) + " bytes",
                     ErrorKind::kOverBound};
      }
      content.resize(content.size() * 2);
    }
    ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error{SysErrorText("read", path, err)};
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    // A regular file reads short only at its end: no second read to be told so. A file that grew
    // since the fstat fills the buffer and is read on.
    if (used < content.size()) break;
  }
  ::close(fd);
  content.resize(used);
  return content;
}

}  // namespace

Result<std::string> ReadRecordFile(const std::string& path, struct stat* opened) {
  int fd = ::open(path.c_str(), kRecordOpenFlags);
  if (fd < 0) return openError(path, errno);
  return readOpened(fd, path, opened);
}

Result<std::optional<std::string>> ReadRecordFileIfPresent(const std::string& path) {
  int fd = ::open(path.c_str(), kRecordOpenFlags);
  if (fd < 0) {
    const int err = errno;
    // Absent as stat(2) sees it: a dangling link or an unreachable path counts as no file.
    if (err == ENOENT || !PathExists(path)) return std::optional<std::string>();
    return openError(path, err);
  }
  Result<std::string> content = readOpened(fd, path);
  if (!content) return content.error();
  return std::optional<std::string>(std::move(*content));
}

namespace {
std::atomic<uint64_t> recordsWritten{0};
}  // namespace

uint64_t RecordsWritten() { return recordsWritten.load(std::memory_order_relaxed); }

Status WriteFileAtomic(const std::string& path, std::string_view content, std::string_view writer, mode_t mode) {
  std::string dir = parentOf(path);
  std::string parent = parentOf(dir);
  Result<std::string> tmp = writeTemporary(parent, content, writer, mode);
  // The lines that led to this record go out before it can be seen.
  log::Flush();
  if (tmp) {
    if (::rename(tmp->c_str(), path.c_str()) == 0) {
      recordsWritten.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    int err = errno;
    ::unlink(tmp->c_str());
    if (err != EXDEV) return Error{SysErrorText("rename", path, err)};
  }
  // The parent is on another file system or not ours to write: stay in the target directory.
  tmp = writeTemporary(dir, content, writer, mode);
  if (!tmp) return tmp.error();
  log::Flush();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return Error{SysErrorText("rename", path, err)};
  }
  recordsWritten.fetch_add(1, std::memory_order_relaxed);
  return {};
}

int RemoveRecordFile(const std::string& path) {
  log::Flush();
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

void NoteFixedUmask() {
  const mode_t mask = ::umask(0);  // reading the umask sets it: put it back at once
  ::umask(mask);
  fixedUmask.store(static_cast<int>(mask), std::memory_order_relaxed);
}

void RemoveStaleTemporaries(const std::string& dir, std::string_view writer) {
  std::string prefix = TemporaryPrefix(writer);
  removeStaleIn(dir, prefix);
  removeStaleIn(parentOf(dir), prefix);
}

void WriteRecordOrEnd(const Record& record, const std::string& path, std::string_view writer, bool pathInFatalLine) {
  writeOrEnd(record.EncodeJson(), path, writer, pathInFatalLine);
}

void WriteStatusRecordOrEnd(const Record& status, const std::string& path, std::string_view writer) {
  WriteStatusJsonOrEnd(status.EncodeJson(), path, writer);
}

void WriteStatusJsonOrEnd(std::string_view json, const std::string& path, std::string_view writer) {
  if (json.size() > kMaxRecordFileSize) {
    log::Warnf("Refusing to write {}: status of {} bytes exceeds the limit of {} bytes by {}\n", path, json.size(),
               kMaxRecordFileSize, json.size() - kMaxRecordFileSize);
    return;
  }
  writeOrEnd(json, path, writer, true);
}

}  // namespace types

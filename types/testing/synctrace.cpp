// A preload library for tests: records a program's file calls that matter to durability (opens,
// writes, syncs, closes, renames that took place) as text lines in the file named by SYNCTRACE_OUT, then makes
// the call. A page cache survives a killed process, so only such a record shows whether data
// was synced before it was renamed into place.
//
//   open FD PATH | write FD | sync FD | close FD | rename FROM TO
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using OpenAtFn = int (*)(int, const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using FdFn = int (*)(int);
using RenameAtFn = int (*)(int, const char*, int, const char*);
using RenameAt2Fn = int (*)(int, const char*, int, const char*, unsigned);

int traceFd() {
  static int fd = -2;
  if (fd == -2) {
    const char* out = ::getenv("SYNCTRACE_OUT");
    fd = out == nullptr ? -1 : next<OpenAtFn>("openat")(AT_FDCWD, out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  return fd;
}

void trace(const char* format, ...) {
  int fd = traceFd();
  if (fd < 0) return;
  char line[2 * 4096 + 64];
  va_list args;
  va_start(args, format);
  int n = ::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) next<WriteFn>("write")(fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

int traceOpen(int dirfd, const char* path, int flags, mode_t mode) {
  int fd = next<OpenAtFn>("openat")(dirfd, path, flags, mode);
  if (fd >= 0 && fd != traceFd()) trace("open %d %s\n", fd, path);
  return fd;
}

// Only a rename that took place is recorded: a refused one moved nothing (and keeps its errno).
int traceRename(const char* from, const char* to, int result) {
  if (result == 0) trace("rename %s %s\n", from, to);
  return result;
}

// The mode argument comes only with O_CREAT or O_TMPFILE (which holds the bits of O_DIRECTORY).
mode_t modeOf(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeOf(flags, args);
  va_end(args);
  return traceOpen(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeOf(flags, args);
  va_end(args);
  return traceOpen(dirfd, path, flags, mode);
}

// Built with 64-bit file offsets (32-bit targets), the headers already name the two functions
// above open64 and openat64; otherwise the large-file names are the same calls under a second name.
#ifndef __USE_FILE_OFFSET64
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));
#endif

ssize_t write(int fd, const void* data, size_t size) {
  if (fd != traceFd()) trace("write %d\n", fd);
  return next<WriteFn>("write")(fd, data, size);
}

int fsync(int fd) {
  trace("sync %d\n", fd);
  return next<FdFn>("fsync")(fd);
}

int fdatasync(int fd) {
  trace("sync %d\n", fd);
  return next<FdFn>("fdatasync")(fd);
}

int close(int fd) {
  if (fd != traceFd()) trace("close %d\n", fd);
  return next<FdFn>("close")(fd);
}

int rename(const char* from, const char* to) { return renameat(AT_FDCWD, from, AT_FDCWD, to); }

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  return traceRename(from, to, next<RenameAtFn>("renameat")(fromDir, from, toDir, to));
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return traceRename(from, to, next<RenameAt2Fn>("renameat2")(fromDir, from, toDir, to, flags));
}

}  // extern "C"

// Opening and writing into appsteward's config directory without following links.
#include "devkit/ctldirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "types/dirs.h"
#include "types/recordfile.h"

namespace devkit::ctl {
namespace {

// Opens a directory by walking its path one descriptor at a time, then replaces or removes files
// relative to the descriptors it kept. Open comes first: it hands over the last directory and, if
// that one passed the check in untrusted, the directory above. Write completes a temporary and
// then renames it onto the target, so a reader finds the old content or the new, not a part. This
// counter is shared by the whole process and atomic, so two writes do not pick the same temporary
// name.
std::atomic<unsigned> temporaryCounter{0};

// Why the directory `path` with status `st` is not trusted, or empty.
std::string untrusted(const std::string& path, const struct stat& st, const std::string& agentsDir) {
  if (S_ISLNK(st.st_mode)) return "refusing directory " + path + ": it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "refusing directory " + path + ": not a directory";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "refusing directory " + path + ": writable by group or others";
  struct stat agents;
  // If agentsDir cannot be read, its owner is unknown and the exception for the agents' user does
  // not apply.
  const bool agentsUser = ::stat(agentsDir.c_str(), &agents) == 0 && agents.st_uid == st.st_uid;
  // Uid 1000 accepts directories of 1000 and of root; root accepts its own and those of the
  // agents' user.
  if (st.st_uid == ::geteuid() || st.st_uid == 0 || (::geteuid() == 0 && agentsUser)) return "";
  return "refusing directory " + path + ": owned by uid " + std::to_string(st.st_uid) + ", not " +
         std::to_string(::geteuid());
}

// The error of opening the path element `path` without following it.
types::Error openError(int atFd, const std::string& name, const std::string& path, int err) {
  struct stat st;
  // Both a link and a plain file can fail the open with these codes, so a second look that does
  // not follow links tells them apart. If the entry has gone meanwhile, the system's error is
  // reported.
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(atFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return types::Error{S_ISLNK(st.st_mode) ? "refusing directory " + path + ": it is a symbolic link"
                                            : "refusing directory " + path + ": not a directory"};
  }
  return types::Error{types::SysErrorText("open", path, err)};
}

}  // namespace

types::Result<ConfigDirectory> ConfigDirectory::Open(const std::string& path, const std::string& agentsDir) {
  // The system's shared directory above it is taken as the system has it (it may be a link, as
  // /var/run is); each element below is opened without following and checked.
  size_t start = 0;
  for (std::string_view system : types::kSystemDirectories) {
    // The longest matching prefix wins, so the walk starts below the deepest system directory that
    // contains the path.
    if (path.starts_with(std::string(system) + "/")) start = std::max(start, system.size());
  }
  if (start == 0) return types::Error{"refusing directory " + path + ": not below a system directory"};
  const std::string base = path.substr(0, start);
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return types::Error{types::SysErrorText("open", base, errno)};
  bool fdTrusted = false;  // the system directory holds no temporaries of ours
  std::string at = base;
  std::vector<std::string> names;
  // Empty elements are dropped, so "a//b/" gives a and b.
  for (size_t pos = start + 1; pos < path.size();) {
    size_t end = std::min(path.find('/', pos), path.size());
    if (end > pos) names.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  // At the start of each pass fd is the open directory above names[i], and fdTrusted tells whether
  // that directory passed the check.
  for (size_t i = 0; i < names.size(); ++i) {
    at += "/" + names[i];
    int next = ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      types::Error e = openError(fd, names[i], at, errno);
      ::close(fd);
      return e;
    }
    struct stat st;
    // The status is taken from the open descriptor, not the path, so the directory judged is the
    // one used afterwards.
    const std::string why =
        ::fstat(next, &st) != 0 ? types::SysErrorText("stat", at, errno) : untrusted(at, st, agentsDir);
    // Only the last directory is refused for failing the check; for one on the way the result
    // merely decides whether temporaries may go there.
    if (i + 1 == names.size()) {
      if (!why.empty()) {
        ::close(next);
        ::close(fd);
        return types::Error{why};
      }
      if (!fdTrusted) ::close(fd);
      // The descriptors now belong to the object, which closes them.
      return ConfigDirectory(path, next, fdTrusted ? fd : -1);
    }
    // A directory on the way that is not trusted is only passed through: it holds no temporaries.
    ::close(fd);
    fd = next;
    fdTrusted = why.empty();
  }
  ::close(fd);
  return types::Error{"refusing directory " + path + ": it is a system directory"};
}

ConfigDirectory::ConfigDirectory(ConfigDirectory&& other) noexcept
    : path_(std::move(other.path_)), dir_(other.dir_), parent_(other.parent_) {
  // Without this the destructor of the moved-from object would close descriptors that this one now
  // owns.
  other.dir_ = other.parent_ = -1;
}

ConfigDirectory::~ConfigDirectory() {
  if (dir_ >= 0) ::close(dir_);
  if (parent_ >= 0) ::close(parent_);
}

types::Result<std::string> ConfigDirectory::writeTemporary(int atFd, std::string_view content, mode_t mode) {
  std::string tmp;
  int fd = -1;
  // Only a name already in use is worth another attempt, with the next counter value; O_EXCL makes
  // the open fail rather than reuse an existing file.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = types::TemporaryPrefix("stewardctl") + std::to_string(::getpid()) + "-" +
          std::to_string(temporaryCounter.fetch_add(1));
    fd = ::openat(atFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return types::Error{types::SysErrorText("create a temporary file for", path_, errno)};
  // The umask may have taken bits from the mode given to openat; fchmod sets it exactly.
  bool ok = ::fchmod(fd, mode) == 0;
  // A write may take only part of the content, so the loop goes on from what is done.
  for (size_t done = 0; ok && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Flushed before the caller renames: otherwise a crash could leave the target's name on content
  // that never reached the disk.
  ok = ok && ::fdatasync(fd) == 0;
  // Saved here because close and unlinkat may change errno before the error is built.
  const int err = errno;
  // close stands first so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlinkat(atFd, tmp.c_str(), 0);
    return types::Error{types::SysErrorText("write a temporary file for", path_, err)};
  }
  return tmp;
}

types::Status ConfigDirectory::Write(std::string_view name, std::string_view content, mode_t mode) {
  const std::string target(name);
  if (parent_ >= 0) {
    types::Result<std::string> tmp = writeTemporary(parent_, content, mode);
    if (tmp) {
      if (::renameat(parent_, tmp->c_str(), dir_, target.c_str()) == 0) return {};
      const int err = errno;
      ::unlinkat(parent_, tmp->c_str(), 0);
      // A rename cannot cross file systems (EXDEV), so that case goes on to the attempt inside the
      // directory, as does a temporary that could not be made in the parent. Other rename errors
      // are final.
      if (err != EXDEV) return types::Error{types::SysErrorText("rename", path_ + "/" + target, err)};
    }
  }
  // The parent is not trusted, not writable, or on another file system: stay in the directory.
  types::Result<std::string> tmp = writeTemporary(dir_, content, mode);
  if (!tmp) return tmp.error();
  if (::renameat(dir_, tmp->c_str(), dir_, target.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_, tmp->c_str(), 0);
    return types::Error{types::SysErrorText("rename", path_ + "/" + target, err)};
  }
  return {};
}

bool ConfigDirectory::Remove(std::string_view name, int& err) {
  if (::unlinkat(dir_, std::string(name).c_str(), 0) == 0) return true;
  err = errno;
  return false;
}

}  // namespace devkit::ctl

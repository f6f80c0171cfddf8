// Directory preparation with the trust check for directories found already present, and the
// lister of a directory's entries.
#include "types/dirs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "types/recordfile.h"

namespace types {

Status CheckTrustedDirectory(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error{SysErrorText("lstat", path, errno)};
  if (S_ISLNK(st.st_mode)) return Error{"refusing directory " + path + ": it is a symbolic link"};
  if (!S_ISDIR(st.st_mode)) return Error{"refusing directory " + path + ": not a directory"};
  if (st.st_uid != ::geteuid()) {
    return Error{"refusing directory " + path + ": owned by uid " + std::to_string(st.st_uid) + ", not " +
                 std::to_string(::geteuid())};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error{"refusing directory " + path + ": writable by group or others"};
  }
  return {};
}

namespace {

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "";
  return path.substr(0, slash);
}

// mkdir with mode 0700; a directory that another agent made first, at the same moment, is checked.
Status makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno == EEXIST) return CheckTrustedDirectory(path);
  return Error{SysErrorText("mkdir", path, errno)};
}

// Creates `path` and its missing ancestors; those that exist were checked by the caller.
Status makeDirectories(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {};
  std::string parent = parentOf(path);
  if (!parent.empty()) {
    Status s = makeDirectories(parent);
    if (!s) return s;
  }
  return makeDirectory(path);
}

}  // namespace

Status PrepareDirectory(const std::string& path, bool withParents) {
  if (withParents) {
    // The parents that exist are checked like the directory: atomic writes put their temporaries
    // in the parent, and a planted parent would carry the directory elsewhere. The system's
    // shared directories (sticky, or a symbolic link such as /var/run) and what lies above them
    // are used as they are.
    for (std::string up = parentOf(path); !up.empty() && !IsSystemDirectory(up); up = parentOf(up)) {
      struct stat st;
      if (::lstat(up.c_str(), &st) != 0) continue;
      Status s = CheckTrustedDirectory(up);
      if (!s) return s;
    }
    std::string parent = parentOf(path);
    if (!parent.empty()) {
      Status s = makeDirectories(parent);
      if (!s) return s;
    }
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return CheckTrustedDirectory(path);
  return makeDirectory(path);
}

bool IsSystemDirectory(std::string_view path) {
  for (std::string_view system : kSystemDirectories) {
    if (path == system) return true;
  }
  return false;
}

Result<std::vector<std::string>> ListDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error{SysErrorText("open", dir, errno)};
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error{SysErrorText("readdir", dir, err)};
  return names;
}

}  // namespace types

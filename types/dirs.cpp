// Directory preparation with the trust check for directories found already present.
#include "types/dirs.h"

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

Status PrepareDirectory(const std::string& path, bool withParents) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return CheckTrustedDirectory(path);
  if (withParents) {
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      std::string parent = path.substr(0, slash);
      if (::lstat(parent.c_str(), &st) != 0) {
        Status s = PrepareDirectory(parent, true);
        if (!s) return s;
      }
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Another agent starting at the same moment may have made it first: check it instead.
    if (errno == EEXIST) return CheckTrustedDirectory(path);
    return Error{SysErrorText("mkdir", path, errno)};
  }
  return {};
}

}  // namespace types

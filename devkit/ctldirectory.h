// appsteward's config directory as stewardctl writes into it: opened one path element at a time
// without following symbolic links below the system's shared directory, each opened directory
// checked, and every write and unlink done relative to the opened descriptors. A directory
// replaced by a link after the check cannot carry a write or an unlink elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "types/result.h"

namespace devkit::ctl {

class ConfigDirectory {
 public:
  // Opens and checks `path` (kConfigDir in the program). A directory is trusted when it is a
  // real directory that neither group nor others may write, owned by stewardctl's own user, by
  // root, or, when root submits for them, by the user the agents run as (the owner of
  // `agentsDir`, appsteward's status directory). The error names the directory and why.
  static types::Result<ConfigDirectory> Open(const std::string& path, const std::string& agentsDir);

  ConfigDirectory(ConfigDirectory&& other) noexcept;
  ConfigDirectory& operator=(ConfigDirectory&&) = delete;
  ~ConfigDirectory();

  // Replaces the file `name` by `content` atomically: a temporary in the parent directory where
  // it is trusted and writable (no watcher watches it), else in the directory, then renamed.
  types::Status Write(std::string_view name, std::string_view content, mode_t mode);
  // Removes the file `name`; errno is kept for the caller in `err` on failure.
  bool Remove(std::string_view name, int& err);

 private:
  ConfigDirectory(std::string path, int dirFd, int parentFd) : path_(std::move(path)), dir_(dirFd), parent_(parentFd) {}
  types::Result<std::string> writeTemporary(int atFd, std::string_view content, mode_t mode);

  std::string path_;
  int dir_ = -1;
  int parent_ = -1;  // -1 where the parent is not trusted: temporaries then go into the directory
};

}  // namespace devkit::ctl

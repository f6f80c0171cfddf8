// Quiet logging, the scratch directory and the failure report of the fuzz targets.
#include "fuzz/fuzzsupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "types/testing/loghooks.h"

namespace fuzz {
namespace {

std::string makeScratchDir() {
  std::string base = "/dev/shm";
  if (::access(base.c_str(), W_OK) != 0) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string pattern = base + "/edgeagents-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot create the scratch directory in", base);
  return pattern;
}

}  // namespace

void QuietLog() {
  const char* keep = std::getenv("FUZZ_LOG");
  if (keep != nullptr && std::string_view(keep) == "1") return;
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open /dev/null");
  types::log::SetOutputFd(fd);
}

const std::string& ScratchDir() {
  // Never destroyed: the exit handler that removes the directory still needs its name.
  static const std::string* dir = [] {
    auto* made = new std::string(makeScratchDir());
    std::atexit([] { RemovePath(ScratchDir()); });
    return made;
  }();
  return *dir;
}

void RemovePath(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void Fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "FUZZ FAILURE: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace fuzz

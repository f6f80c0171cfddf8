// Hostile files, tree snapshots and log search for the program tests.
#include "tests/support/hostilefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Just under the bound of record files (4 MiB), so the file is read and parsed whole.
constexpr size_t kNearBound = 4 * 1024 * 1024 - 64;
// One byte over 4 MiB. The JSON wrapped around that many filler bytes makes the planted file
// longer still.
constexpr size_t kOverBound = 4 * 1024 * 1024 + 1;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sums an entry up in one string that two snapshots can compare. lstat looks at a link itself, not
// its target, and only regular files reach readAll: opening a FIFO there would block until a
// writer came.
std::string describe(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return "gone";
  std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_size);
  if (S_ISREG(st.st_mode)) {
    d += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " + readAll(p);
  } else if (S_ISLNK(st.st_mode)) {
    d += " -> " + fs::read_symlink(p).string();
  }
  return d;
}

}  // namespace

// `mode` counts only when the file is created, and the umask then trims it; an existing file keeps
// its permissions. Missing parent directories are not made.
void WriteWholeFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  size_t done = 0;
  // write may take fewer bytes than asked, so each pass goes on from `done`.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The lambda owns its copy of the content, so a case can be planted long after the caller's
// strings are gone.
HostileFile JsonFile(std::string what, std::string file, std::string content, std::vector<std::string> logged) {
  return {std::move(what), std::move(file),
          [content = std::move(content)](const std::string& path) { WriteWholeFile(path, content); },
          std::move(logged)};
}

// DeeplyNested(3) gives [[[]]]. `depth` must not be negative, because it is converted to an
// unsigned repeat count.
std::string DeeplyNested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string HugeArray(const std::string& field, const std::string& element, size_t bytes) {
  if (bytes == 0) bytes = kNearBound;
  std::string out = "{\"" + field + "\":[" + element;
  // The 3 leaves room for the comma before the next element and the closing "]}", so the text
  // stays shorter than `bytes` unless the first element alone is too long. With field "a", element
  // "0" and bytes 12 the text starts at 7 characters, grows once to 9 and closes at 11:
  // {"a":[0,0]}.
  while (out.size() + element.size() + 3 < bytes) {
    out += ',';
    out += element;
  }
  out += "]}";
  return out;
}

std::vector<HostileFile> CommonHostileFiles(const std::string& valid, const std::string& bait,
                                            const std::function<std::string(int)>& file) {
  // The link case needs a target that would decode, so that a refusal can only be due to the link.
  // The `bait` directory must exist before this call.
  const std::string baitRecord = bait + "/" + file(0);
  WriteWholeFile(baitRecord, valid);
  const std::string deep = DeeplyNested(100000);
  int i = 0;
  // Braced initializers are evaluated left to right, so i++ numbers the cases in the order
  // written, from file(0) for "empty" to file(13) for the FIFO. The NUL case gives its length, 17,
  // explicitly, because a string built from the bare literal would end at the NUL.
  std::vector<HostileFile> cases = {
      JsonFile("empty", file(i++), "", {"invalid JSON: Empty: no JSON found", " file: {path}"}),
      JsonFile("truncated", file(i++), valid.substr(0, valid.size() / 2), {"invalid JSON: ", " file: {path}"}),
      JsonFile("not JSON", file(i++), "<?xml version=\"1.0\"?>", {"invalid JSON: ", " file: {path}"}),
      JsonFile("an array, not an object", file(i++), "[" + valid + "]",
               {"cannot decode JSON array as object", " file: {path}"}),
      JsonFile("nested 100,000 levels", file(i++), deep, {"too deep", " file: {path}"}),
      JsonFile("nested 100,000 levels under an unknown key", file(i++), "{\"Unknown\":" + deep + "}",
               {"too deep", " file: {path}"}),
      JsonFile("invalid UTF-8", file(i++), "{\"Unknown\":\"\xc3\x28\xff\"}", {"not valid UTF-8", " file: {path}"}),
      JsonFile("a raw NUL byte", file(i++), std::string("{\"Unknown\":\"a\0b\"}", 17),
               {"invalid JSON: ", " file: {path}"}),
      JsonFile("a huge array, then garbage", file(i++), HugeArray("Unknown", "0") + "]",
               {"invalid JSON: ", " file: {path}"}),
      JsonFile("over the size bound", file(i++), "{\"Unknown\":\"" + std::string(kOverBound, 'x') + "\"}",
               {"exceeds the limit", "{path}"}),
      {"a symbolic link to a valid record",
       file(i++),
       [baitRecord](const std::string& path) { fs::create_symlink(baitRecord, path); },
       {"is a symbolic link", "{path}"}},
      {"a dangling symbolic link",
       file(i++),
       [bait](const std::string& path) { fs::create_symlink(bait + "/nothing.json", path); },
       {"is a symbolic link", "{path}"}},
      {"a directory",
       file(i++),
       [](const std::string& path) { fs::create_directory(path); },
       {"not a regular file", "{path}"}},
      {"a FIFO",
       file(i++),
       [](const std::string& path) { ::mkfifo(path.c_str(), 0600); },
       {"not a regular file", "{path}"}},
  };
  // Taking ".json" off these names leaves "", "." and "..". The content is a valid record, so the
  // name is the only ground for turning the file away.
  for (const char* name : {".json", "..json", "...json"}) {
    cases.push_back(JsonFile(std::string("the name ") + name, name, valid,
                             {"Ignoring file <{file}> operation M: its key is not a single file name"}));
  }
  return cases;
}

std::vector<PlantedDirectory> PlantedDirectories(const std::string& elsewhere,
                                                 const std::function<void()>& fillElsewhere) {
  // The first lambda captures by copy, so `elsewhere` and `fillElsewhere` need not outlive this
  // call. The mkdir and chmod pairs are needed because the umask trims the mode given to mkdir,
  // while chmod sets it exactly. The sticky bit in 01777 does not change the expected reason.
  std::vector<PlantedDirectory> plants = {
      {"a symbolic link",
       [=](const std::string& dir) {
         fillElsewhere();
         if (::symlink(elsewhere.c_str(), dir.c_str()) != 0) std::perror(dir.c_str());
       },
       "it is a symbolic link"},
      {"writable by group",
       [](const std::string& dir) {
         ::mkdir(dir.c_str(), 0700);
         ::chmod(dir.c_str(), 0770);
       },
       "writable by group or others"},
      {"writable by others",
       [](const std::string& dir) {
         ::mkdir(dir.c_str(), 0700);
         ::chmod(dir.c_str(), 01777);
       },
       "writable by group or others"},
  };
  if (::geteuid() == 0) {  // only root can hand a directory to another user
    plants.push_back({"owned by another user",
                      [](const std::string& dir) {
                        ::mkdir(dir.c_str(), 0700);
                        // The expected reason below quotes this uid, so the two must change
                        // together.
                        if (::chown(dir.c_str(), 65534, 65534) != 0) std::perror(dir.c_str());
                      },
                      "owned by uid 65534, not 0"});
  }
  return plants;
}

Tree SnapshotTree(const std::vector<std::string>& roots) {
  Tree tree;
  for (const std::string& root : roots) {
    std::error_code ec;
    tree[root] = describe(root);
    // The error_code overloads keep the walk from throwing. A root that cannot be opened yields
    // the end iterator at once, leaving just the root's own entry in the tree.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // For a directory the text is "mode uid size", and the cut at the first space leaves the
      // mode: "16832 0 60" becomes "16832". The is_symlink test is needed because is_directory
      // follows links.
      std::string d = describe(it->path());
      // A directory's own times change with its entries; its entries are compared one by one.
      if (it->is_directory() && !it->is_symlink()) d = d.substr(0, d.find(' '));
      tree[it->path().string()] = d;
    }
  }
  return tree;
}

std::vector<std::string> ChangesOutside(const Tree& before, const Tree& after,
                                        const std::vector<std::string>& allowed) {
  auto isAllowed = [&](const std::string& path) {
    for (const std::string& a : allowed) {
      // The added slash stops a mere name prefix from matching: with "/run/a" allowed, "/run/a/x"
      // passes but "/run/ab" does not.
      if (path == a || path.rfind(a + "/", 0) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> changed;
  for (const auto& [path, d] : after) {
    auto it = before.find(path);
    if ((it == before.end() || it->second != d) && !isAllowed(path)) changed.push_back(path);
  }
  // The first pass walks `after` and so cannot meet a path that only `before` holds. Vanished
  // paths therefore come last in the result, marked " (gone)".
  for (const auto& [path, d] : before) {
    if (after.count(path) == 0 && !isAllowed(path)) changed.push_back(path + " (gone)");
  }
  return changed;
}

bool HasLineWith(const std::string& log, const std::vector<std::string>& parts) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const std::string& p : parts) {
      // getline has already removed the line feed, so the part is compared without its own,
      // against the end of the line: "refused\n" matches "link refused" but not "refused link".
      if (!p.empty() && p.back() == '\n') {  // ends the line
        all = all && line.size() >= p.size() - 1 &&
              line.compare(line.size() - (p.size() - 1), p.size() - 1, p, 0, p.size() - 1) == 0;
      } else {
        all = all && line.find(p) != std::string::npos;
      }
    }
    if (all) return true;
  }
  return false;
}

std::vector<std::string> FillIn(const std::vector<std::string>& parts, const std::string& path,
                                const std::string& file) {
  std::vector<std::string> out;
  for (std::string p : parts) {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"{path}", path}, {"{file}", file}}) {
      // The search starts from the front again after each replacement, so a value must not contain
      // its own mark or the loop would not end.
      for (size_t at; (at = p.find(mark)) != std::string::npos;) p.replace(at, mark.size(), value);
    }
    out.push_back(p);
  }
  return out;
}

}  // namespace testsupport

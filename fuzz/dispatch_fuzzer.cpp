// Change dispatch with arbitrary file contents. The input gives the change, what the config and
// status directories hold under its name, and the record types; the dispatcher runs against a
// scratch config/status directory pair with handlers that only record their calls.
//
// Input: byte 0 = queue (bit 0: 0 config, 1 status), operation (bits 1-2: modified, deleted, the
// end of the first scan, and that end again), marker handler present (bit 3); byte 1 = record type;
// byte 2 = entry kinds (config = b % 5, status = b / 5 % 5: absent, file, directory, symbolic
// link to a file, FIFO); then the file name, NUL, the config text, NUL, the status text.
//
// Checks: no handler for what must be ignored; at most one handler per change; handlers get the
// status path in the status directory, the key of the name, and records that equal what the
// files hold; and a valid record is always served.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzzsupport.h"
#include "fuzz/recordkinds.h"
#include "types/json.h"
#include "types/types.h"
#include "watch/dispatch.h"

namespace {

enum class Entry { kAbsent, kFile, kDirectory, kSymlink, kFifo };
constexpr int kEntryKinds = 5;

struct Input {
  bool statusQueue = false;
  bool withRestart = false;
  char op = 'M';  // 'M', 'D' or 'R' (the end of the first scan)
  uint8_t typeSelector = 0;
  Entry configEntry = Entry::kAbsent;
  Entry statusEntry = Entry::kAbsent;
  std::string name;
  std::string configText;
  std::string statusText;

  watch::Change ToChange() const {
    if (op == 'R') return {watch::ChangeOp::kScanDone, {}};
    return {op == 'M' ? watch::ChangeOp::kModified : watch::ChangeOp::kDeleted, name};
  }
};

// Splits `rest` at the first NUL; the tail after it (or empty) goes back into `rest`.
std::string takeField(std::string_view& rest) {
  size_t nul = rest.find('\0');
  std::string field(rest.substr(0, nul));
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return field;
}

bool parseInput(const uint8_t* data, size_t size, Input& in) {
  if (size < 3) return false;
  constexpr char kOps[] = {'M', 'D', 'R', 'R'};
  in.statusQueue = (data[0] & 1) != 0;
  in.op = kOps[(data[0] >> 1) & 3];
  in.withRestart = (data[0] & 8) != 0;
  in.typeSelector = data[1];
  in.configEntry = static_cast<Entry>(data[2] % kEntryKinds);
  in.statusEntry = static_cast<Entry>(data[2] / kEntryKinds % kEntryKinds);
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  in.name = takeField(rest);
  in.configText = takeField(rest);
  in.statusText = std::string(rest);
  // The watcher reports entries of one directory: a name is never more than one path element.
  for (char& c : in.name) {
    if (c == '/') c = '_';
  }
  return true;
}

struct Dirs {
  std::string config = fuzz::ScratchDir() + "/config";
  std::string status = fuzz::ScratchDir() + "/status";
  std::string configLinkTarget = fuzz::ScratchDir() + "/config-link-target";
  std::string statusLinkTarget = fuzz::ScratchDir() + "/status-link-target";
};

const Dirs& dirs() {
  static const Dirs* d = [] {
    auto* made = new Dirs;
    if (::mkdir(made->config.c_str(), 0700) != 0 || ::mkdir(made->status.c_str(), 0700) != 0) {
      fuzz::Fail("cannot create the config and status directories");
    }
    return made;
  }();
  return *d;
}

bool writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Creates the entry; gives what was actually made (a name too long for the file system makes nothing).
Entry place(const std::string& path, Entry entry, const std::string& text, const std::string& linkTarget) {
  bool made = false;
  switch (entry) {
    case Entry::kAbsent:
      return Entry::kAbsent;
    case Entry::kFile:
      made = writeFile(path, text);
      break;
    case Entry::kDirectory:
      made = ::mkdir(path.c_str(), 0700) == 0;
      break;
    case Entry::kSymlink:
      made = writeFile(linkTarget, text) && ::symlink(linkTarget.c_str(), path.c_str()) == 0;
      break;
    case Entry::kFifo:
      made = ::mkfifo(path.c_str(), 0600) == 0;
      break;
  }
  return made ? entry : Entry::kAbsent;
}

struct Calls {
  int create = 0, modify = 0, remove = 0, restart = 0, scanDone = 0;
  std::string statusFilename;
  std::string key;
  std::string configJson;  // encodings of the records handed to the handler
  std::string statusJson;

  int Total() const { return create + modify + remove + restart + scanDone; }
};

// The encoding of `text` decoded as a T, or nothing when it does not decode.
template <class T>
std::optional<std::string> canonical(const std::string& text) {
  T record;
  if (!types::Decode(text, record)) return std::nullopt;
  return types::Encode(record);
}

template <class T>
std::optional<T> decoded(const std::string& text) {
  T record;
  if (!types::Decode(text, record)) return std::nullopt;
  return record;
}

bool endsWithJson(const std::string& name) { return name.size() >= 5 && name.ends_with(".json"); }

void check(bool condition, const char* what, const Input& in) {
  if (!condition) fuzz::Fail(what, "change <" + watch::ChangeText(in.ToChange()) + ">");
}

// Whether the change is one that no record handler may see (besides the markers and the end of
// the scan); ".json", "..json" and "...json" give keys that are not one file name.
bool ignoredChange(const Input& in) {
  return in.op == 'R' || !endsWithJson(in.name) || !types::IsSinglePathElement(in.name.substr(0, in.name.size() - 5));
}

template <class Config, class Status>
void runConfigQueue(const Input& in, Entry configEntry, Entry statusEntry) {
  Calls calls;
  const std::string statusPath = dirs().status + "/" + in.name;
  watch::ConfigHandlers<Config, Status> handlers{
      .create =
          [&](const std::string& statusFilename, Config& config) {
            ++calls.create;
            calls.statusFilename = statusFilename;
            calls.configJson = types::Encode(config);
          },
      .modify =
          [&](const std::string& statusFilename, Config& config, Status& status) {
            ++calls.modify;
            calls.statusFilename = statusFilename;
            calls.configJson = types::Encode(config);
            calls.statusJson = types::Encode(status);
          },
      .remove =
          [&](const std::string& statusFilename, Status& status) {
            ++calls.remove;
            calls.statusFilename = statusFilename;
            calls.statusJson = types::Encode(status);
          },
  };
  if (in.withRestart) {
    handlers.restart = [&] { ++calls.restart; };
    handlers.scanDone = [&] { ++calls.scanDone; };
  }
  watch::DispatchConfigChange(in.ToChange(), dirs().config, dirs().status, handlers);

  if (in.op == 'R') {
    check(calls.scanDone == (in.withRestart ? 1 : 0) && calls.Total() == calls.scanDone,
          "the end of the scan was not served as such", in);
    return;
  }
  if (in.op == 'M' && in.name == "restart") {
    check(calls.restart == (in.withRestart ? 1 : 0) && calls.Total() == calls.restart,
          "the restart marker was not served as such", in);
    return;
  }
  if (ignoredChange(in)) {
    check(calls.Total() == 0, "a handler was called for a change to ignore", in);
    return;
  }
  check(calls.restart == 0 && calls.Total() <= 1, "more than one handler, or a restart handler, for one change", in);
  if (calls.Total() == 1) {
    check(calls.statusFilename == statusPath, "the status path is not in the status directory", in);
  }

  // What the files hold, as the handlers must see it.
  std::optional<Config> configOnDisk;
  std::optional<Status> statusOnDisk;
  if (configEntry == Entry::kFile) configOnDisk = decoded<Config>(in.configText);
  if (statusEntry == Entry::kFile) statusOnDisk = decoded<Status>(in.statusText);
  bool configValid = configOnDisk && configOnDisk->VerifyFilename(in.name);
  bool statusValid = statusOnDisk && statusOnDisk->VerifyFilename(in.name);
  if (calls.create + calls.modify > 0) {
    check(configValid && calls.configJson == types::Encode(*configOnDisk),
          "a handler got a config that the config file does not hold", in);
  }
  if (calls.modify + calls.remove > 0) {
    check(statusValid && calls.statusJson == types::Encode(*statusOnDisk),
          "a handler got a status that the status file does not hold", in);
  }

  if (in.op == 'D') {
    check(calls.create + calls.modify == 0, "a deleted config was created or modified", in);
    check(calls.remove == (statusValid ? 1 : 0),
          "a deleted config with a valid status was not removed (or the reverse)", in);
    return;
  }
  if (!configValid) {
    check(calls.Total() == 0, "a handler was called for an invalid config", in);
  } else if (statusEntry == Entry::kAbsent) {
    check(calls.create == 1, "a new config was not created", in);
  } else if (!statusValid) {
    check(calls.Total() == 0, "a handler was called for an invalid status", in);
  } else if (statusOnDisk->CheckPendingAdd()) {
    check(calls.create == 1, "a status with its creation pending did not lead to create", in);
  } else if (statusOnDisk->CheckPendingDelete()) {
    check(calls.remove == 1, "a status with its removal pending did not lead to delete", in);
  } else {
    check(calls.modify == 1, "a config with its status did not lead to modify", in);
  }
}

template <class T>
void runStatusQueue(const Input& in, Entry statusEntry) {
  Calls calls;
  watch::StatusHandlers<T> handlers{
      .modify =
          [&](const std::string& key, T& status) {
            ++calls.modify;
            calls.key = key;
            calls.statusJson = types::Encode(status);
          },
      .remove =
          [&](const std::string& key) {
            ++calls.remove;
            calls.key = key;
          },
  };
  if (in.withRestart) {
    handlers.restarted = [&] { ++calls.restart; };
    handlers.scanDone = [&] { ++calls.scanDone; };
  }
  watch::DispatchStatusChange(in.ToChange(), dirs().status, handlers);

  if (in.op == 'R') {
    check(calls.scanDone == (in.withRestart ? 1 : 0) && calls.Total() == calls.scanDone,
          "the end of the scan was not served as such", in);
    return;
  }
  if (in.op == 'M' && in.name == "restarted") {
    check(calls.restart == (in.withRestart ? 1 : 0) && calls.Total() == calls.restart,
          "the restarted marker was not served as such", in);
    return;
  }
  if (ignoredChange(in)) {
    check(calls.Total() == 0, "a handler was called for a change to ignore", in);
    return;
  }
  check(calls.Total() == 1 || (in.op == 'M' && calls.Total() == 0), "not exactly one handler for a status change", in);
  if (calls.Total() == 1) check(calls.key + ".json" == in.name, "the key is not the file name without .json", in);
  if (in.op == 'D') {
    check(calls.remove == 1, "a deleted status did not lead to delete", in);
    return;
  }
  std::optional<std::string> onDisk = statusEntry == Entry::kFile ? canonical<T>(in.statusText) : std::nullopt;
  check(calls.modify == (onDisk ? 1 : 0), "a valid status was not served (or an invalid one was)", in);
  if (onDisk) check(calls.statusJson == *onDisk, "the handler got a status that the file does not hold", in);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  dirs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in;
  if (!parseInput(data, size, in)) return 0;
  const bool placeable = types::IsSinglePathElement(in.name);
  const std::string configPath = dirs().config + "/" + in.name;
  const std::string statusPath = dirs().status + "/" + in.name;

  if (in.statusQueue) {
    Entry statusEntry =
        placeable ? place(statusPath, in.statusEntry, in.statusText, dirs().statusLinkTarget) : Entry::kAbsent;
    fuzz::WithTypeAt<fuzz::AllRecordTypes>(in.typeSelector, [&]<class T>() { runStatusQueue<T>(in, statusEntry); });
  } else {
    Entry configEntry =
        placeable ? place(configPath, in.configEntry, in.configText, dirs().configLinkTarget) : Entry::kAbsent;
    Entry statusEntry =
        placeable ? place(statusPath, in.statusEntry, in.statusText, dirs().statusLinkTarget) : Entry::kAbsent;
    fuzz::WithTypeAt<fuzz::ConfigStatusPairs>(in.typeSelector, [&]<class P>() {
      runConfigQueue<typename P::ConfigType, typename P::StatusType>(in, configEntry, statusEntry);
    });
  }

  if (placeable) {
    fuzz::RemovePath(configPath);
    fuzz::RemovePath(statusPath);
  }
  return 0;
}

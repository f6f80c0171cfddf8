// The shared write and remove contract of the sibling clients.
#include "appsteward/clientfiles.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "appsteward/fixeddirs.h"
#include "types/dirs.h"
#include "types/log.h"
#include "types/recordfile.h"
#include "types/types.h"

namespace appsteward {
namespace {
constexpr size_t kMaxFileName = 255;  // NAME_MAX of Linux file systems
}

// The 5 is the length of ".json": a key of 250 bytes gives a name of 255 and passes, one of 251
// does not.
bool IsSafeRecordKey(std::string_view key) { return types::IsSinglePathElement(key) && key.size() + 5 <= kMaxFileName; }

// Joins without checking: a key holding a slash would name a file in another directory, so keys
// from outside need IsSafeRecordKey first.
std::string ConfigFilename(std::string_view dir, std::string_view key) {
  std::string name(dir);
  name += '/';
  name += key;
  name += ".json";
  return name;
}

void WriteConfigRecord(const types::Record& record, const std::string& configFilename) {
  types::WriteRecordOrEnd(record, configFilename, kWriterName);
}

void RemoveConfigFile(const std::string& configFilename) {
  if (int err = types::RemoveRecordFile(configFilename); err != 0) {
    types::log::Line(types::SysErrorText("remove", configFilename, err));
  }
}

std::optional<std::vector<std::string>> ListRecordFileNames(const std::string& dir) {
  types::Result<std::vector<std::string>> entries = types::ListDirectory(dir);
  if (!entries) {
    types::log::Line(entries.error().text);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (std::string& name : *entries) {
    // The length test comes first so that size() - 5 cannot wrap below zero; it also drops a bare
    // ".json", whose key would be empty.
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".json" || name[0] == '.') continue;
    names.push_back(std::move(name));
  }
  return names;
}

void ReadBackRecordFiles(const std::string& dir,
                         const std::function<bool(const std::string& key, const std::string& text)>& take) {
  std::optional<std::vector<std::string>> names = ListRecordFileNames(dir);
  if (!names) return;
  size_t taken = 0;
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    types::Result<std::string> text = types::ReadRecordFile(path);
    if (!text) {
      types::log::Logf("Read back of {} failed: {}\n", path, text.error().text);
      // One unreadable file does not end the read back; the rest are still offered.
      continue;
    }
    // "abc.json" is handed on as key "abc". A false from `take` means the content was rejected, so
    // the file is not counted.
    if (take(name.substr(0, name.size() - 5), *text)) ++taken;
  }
  types::log::Logf("Read back {} config records from {}\n", taken, dir);
}

}  // namespace appsteward

// What the five clients of the sibling agents share: the config file name of a key, the write
// contract (atomic replacement, mode 0644, a failure is fatal) and the remove contract.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/log.h"
#include "types/record.h"

namespace appsteward {

// True when `key` can name a record file: exactly one path element, short enough that the
// key plus ".json" fits in one file name.
bool IsSafeRecordKey(std::string_view key);

// "%s/%s.json" of the directory and the key.
std::string ConfigFilename(std::string_view dir, std::string_view key);

// Writes the record to `configFilename` by atomic replacement with mode 0644. A failure ends the
// agent with the error's text directly followed by the file name.
void WriteConfigRecord(const types::Record& record, const std::string& configFilename);

// Removes a config file; a failure is logged with the error's text and otherwise ignored.
void RemoveConfigFile(const std::string& configFilename);

// The names of the record files ("*.json", not hidden) in `dir`; nullopt, with the error logged,
// when the directory cannot be opened.
std::optional<std::vector<std::string>> ListRecordFileNames(const std::string& dir);

// Reads back, at start, the record files an earlier run wrote into a sibling's config directory:
// for every "<key>.json" whose content decodes as an R whose own key is `key`, calls
// `take(record)`. Files that cannot be read or decoded, or that are named for another key, are
// logged and left alone.
void ReadBackRecordFiles(const std::string& dir,
                         const std::function<bool(const std::string& key, const std::string& text)>& take);

template <class R, class Take>
void ReadBackRecords(const std::string& dir, Take take) {
  ReadBackRecordFiles(dir, [&](const std::string& key, const std::string& text) {
    R record;
    types::Status s = record.DecodeJson(text);
    if (!s) {
      types::log::Logf("Read back of {}/{}.json failed: {}\n", dir, key, s.error().text);
      return false;
    }
    if (record.Key() != key) {
      types::log::Logf("Read back of {}/{}.json failed: the record is for {}\n", dir, key, record.Key());
      return false;
    }
    take(std::move(record));
    return true;
  });
}

}  // namespace appsteward

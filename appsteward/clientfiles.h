// What the five clients of the sibling agents share: the config file name of a key, the write
// contract (atomic replacement, mode 0644, a failure is fatal) and the remove contract.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace appsteward

// The shared write and remove contract of the sibling clients.
#include "appsteward/clientfiles.h"

#include <unistd.h>

#include <cerrno>

#include "appsteward/dirs.h"
#include "types/log.h"
#include "types/recordfile.h"
#include "types/types.h"

namespace appsteward {
namespace {
constexpr size_t kMaxFileName = 255;  // NAME_MAX of Linux file systems
}

bool IsSafeRecordKey(std::string_view key) {
  return types::IsSinglePathElement(key) && key.size() + 5 <= kMaxFileName;
}

std::string ConfigFilename(std::string_view dir, std::string_view key) {
  std::string name(dir);
  name += '/';
  name += key;
  name += ".json";
  return name;
}

void WriteConfigRecord(const types::Record& record, const std::string& configFilename) {
  types::Status s = types::WriteFileAtomic(configFilename, record.EncodeJson(), kWriterName, 0644);
  if (!s) types::log::Fatalf("{}{}", s.error().text, configFilename);
}

void RemoveConfigFile(const std::string& configFilename) {
  if (::unlink(configFilename.c_str()) != 0) {
    types::log::Line(types::SysErrorText("remove", configFilename, errno));
  }
}

}  // namespace appsteward

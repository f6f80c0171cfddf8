// Keys, file-name checks and the image safe name.
#include "types/types.h"

#include "types/log.h"

namespace types {

// The ':' and the decimal iid follow the uuid, so identifiers of one uuid get separate keys.
std::string EidKey(const Uuid& u, uint32_t iid) { return u.String() + ":" + std::to_string(iid); }

bool VerifyInstanceFilename(std::string_view filename, const Uuid& u) {
  std::string key = u.String();
  // 5 is the length of ".json". The size is compared first, so the second substr never starts past
  // the end, which would throw.
  if (filename.size() == key.size() + 5 && filename.substr(0, key.size()) == key &&
      filename.substr(key.size()) == ".json") {
    return true;
  }
  log::Logf("Mismatch between filename and contained uuid: {} vs. {}\n", filename, key);
  return false;
}

bool VerifyImageFilename(std::string_view filename, std::string_view safename) {
  // An empty (or "." / "..") Safename would make ".json" (or "..json") its file: not a key at all.
  if (!IsSinglePathElement(safename)) {
    log::Logf("Safename <{}> in {} is not a single file name\n", safename, filename);
    return false;
  }
  if (filename.size() == safename.size() + 5 && filename.substr(0, safename.size()) == safename &&
      filename.substr(safename.size()) == ".json") {
    return true;
  }
  log::Logf("Mismatch between filename and contained Safename: {} vs. {}\n", filename, safename);
  return false;
}

bool VerifyEidFilename(std::string_view filename, const Uuid& u, uint32_t iid) {
  // Builds the whole name, so a mismatch is logged with its ".json", unlike in the two checks
  // above.
  std::string expected = EidKey(u, iid) + ".json";
  if (filename == expected) return true;
  log::Logf("Mismatch between filename and contained uuid/iid: {} vs. {}\n", filename, expected);
  return false;
}

// Example: "repo/app" with digest "ab" gives "repo app.ab", and without a digest "repo app.sha".
std::string UrlToSafename(std::string_view url, std::string_view sha256) {
  std::string out(url);
  for (char& c : out) {
    if (c == '/') c = ' ';
  }
  if (sha256.empty()) {
    out += ".sha";
  } else {
    out += ".";
    out += sha256;
  }
  return out;
}

// Only the exact names "." and ".." are refused, so "..." passes. A NUL would end the name early
// in a system call that takes a C string.
bool IsSinglePathElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace types

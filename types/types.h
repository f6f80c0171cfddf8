// What all records share: UUIDandVersion, the SwState scale, keys and file names,
// VerifyFilename of the three record families, and UrlToSafename.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "types/json.h"
#include "types/record.h"
#include "types/uuid.h"

namespace types {

// How far an image or an instance has come; a whole takes the smallest value of its parts.
enum SwState : uint8_t {
  SwStateInitial = 0,
  SwStateFailed = 1,
  SwStateDownloading = 2,
  SwStateDownloaded = 3,
  SwStateVerified = 4,
  SwStateInstalled = 5,
  SwStateMax = 6,  // not a state: where a minimum over parts starts
};

struct UUIDandVersion {
  types::Uuid UUID;
  std::string Version;

  static constexpr auto JsonFields() {
    return std::tuple{Field("UUID", &UUIDandVersion::UUID), Field("Version", &UUIDandVersion::Version)};
  }
  bool operator==(const UUIDandVersion&) const = default;
};

// Keys of the three record families.
inline std::string InstanceKey(const Uuid& u) { return u.String(); }
std::string EidKey(const Uuid& u, uint32_t iid);  // "<uuid>:<iid>"

// VerifyFilename of instance-, image- and identifier-keyed records: compare, log on mismatch.
bool VerifyInstanceFilename(std::string_view filename, const Uuid& u);
bool VerifyImageFilename(std::string_view filename, std::string_view safename);
bool VerifyEidFilename(std::string_view filename, const Uuid& u, uint32_t iid);

// The image key: every '/' of the URL becomes a blank, then "." and the digest (or ".sha").
std::string UrlToSafename(std::string_view url, std::string_view sha256);

// True when `name` is exactly one path element: not empty, not "." or "..", no '/' or NUL.
bool IsSinglePathElement(std::string_view name);

}  // namespace types

// "{uuid version}", as log lines print a UUIDandVersion.
template <>
struct fmt::formatter<types::UUIDandVersion> : fmt::formatter<std::string_view> {
  auto format(const types::UUIDandVersion& v, format_context& ctx) const {
    std::string s = "{" + v.UUID.String() + " " + v.Version + "}";
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};

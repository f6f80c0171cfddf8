// Where the reference agents keep images below the downloads directory that appsteward names:
// fetcher stores each finished download as fetched/<Safename>; imgcheck places each checked image
// as the single entry of verified/<ImageSha256>, where vmrunner (and appsteward) look for it.
#pragma once

#include <string>
#include <string_view>

namespace devkit {

inline constexpr std::string_view kDownloadsDir = "/var/tmp/appsteward/downloads";
inline const std::string kFetchedDir = std::string(kDownloadsDir) + "/fetched";
inline const std::string kPartialDir = std::string(kDownloadsDir) + "/partial";
inline const std::string kVerifiedDir = std::string(kDownloadsDir) + "/verified";

// Callers check that `safename` and `digest` are single path elements first.
inline std::string FetchedPath(std::string_view safename) { return kFetchedDir + "/" + std::string(safename); }
inline std::string VerifiedDirFor(std::string_view digest) { return kVerifiedDir + "/" + std::string(digest); }

}  // namespace devkit

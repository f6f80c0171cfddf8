// The commented example instance config.
#include "devkit/ctlexample.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "devkit/imagecheck.h"
#include "types/json.h"
#include "types/recordfile.h"
#include "types/uuid.h"

namespace devkit::ctl {
namespace {

// A fresh random UUID from the kernel; a fixed one where the kernel offers none.
std::string freshUuid() {
  // A stream that could not be opened also fails the extraction below, so a missing file and a
  // text that does not parse both end at the constant return.
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string text;
  // Extraction with >> stops at white space, which drops the newline that the kernel puts after
  // the UUID.
  if (in >> text) {
    if (types::Result<types::Uuid> u = types::ParseUuid(text)) return u->String();
  }
  return "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
}

// "file://" and the absolute path, every byte but letters, digits, "-._~/" percent-encoded.
std::string fileUrl(const std::string& absolutePath) {
  std::string url = "file://";
  for (unsigned char c : absolutePath) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      url += static_cast<char>(c);
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

// The JSON string form of a value for the two image fields; the template in exampleWith puts no
// quotes of its own around those slots.
std::string quoted(const std::string& s) {
  std::string out;
  types::json_detail::AppendString(out, s);
  return out;
}

// The example around its image: the comment lines on the image fields, the URL and the digest.
std::string exampleWith(const std::string& imageComment, const std::string& url, const std::string& sha) {
  // fmt parses this template, so a literal brace is written twice, and the bare {} slots take the
  // arguments in the order they stand in the call. imageComment is an argument, so braces in it
  // are not parsed; it has to begin each of its lines with // and end without a newline, which the
  // template adds.
  return fmt::format(R"(// A minimal instance for appsteward. Edit it, then: stewardctl apply FILE
// Lines starting with // are comments for stewardctl; every field is explained in
// {}/instance-config.md.
{{
  // The instance's identity: a UUID of your choice (this one is fresh) and a version text.
  // Every change needs a new Version, or appsteward ignores it.
  "UUIDandVersion": {{"UUID": "{}", "Version": "1"}},
  "DisplayName": "my-app",
  // The guest's resources, passed to vmrunner as they stand.
  "FixedResources": {{"Memory": 524288, "VCpus": 1}},
  // The images, in order. ImageSha256 is the SHA-256 of the image (sha256sum), 64 hex digits.
  // The list cannot change once the instance exists: delete it and apply again instead.
{}
  "StorageConfigList": [
    {{"DownloadURL": {},
     "ImageSha256": {},
     "Format": "raw", "Target": "disk"}}
  ],
  // true: run the instance once installed; false: install it only.
  "Activate": true,
  // One entry per overlay network; each gets an EID from keymint when Allocate is true.
  "OverlayNetworkList": [{{"IID": 1, "Allocate": true}}],
  // One entry per underlay network.
  "UnderlayNetworkList": [{{"ACLs": []}}]
}}
)",
                     DOC_PATH, freshUuid(), imageComment, quoted(url), quoted(sha));
}

}  // namespace

std::string ExampleConfig() {
  return exampleWith(
      "  // Change these two before applying: DownloadURL to where your image is, and ImageSha256 to\n"
      "  // its digest; or let 'stewardctl example --image FILE' fill both from a local image.",
      "file:///var/tmp/images/disk.img", std::string(64, '0'));
}

types::Result<std::string> ExampleConfigForImage(const std::string& imagePath) {
  // Given a null buffer, realpath allocates the result, so it is copied and then freed before any
  // later return. The result is absolute with links resolved, which fileUrl needs.
  char* resolved = ::realpath(imagePath.c_str(), nullptr);
  if (resolved == nullptr) return types::Error{types::SysErrorText("find", imagePath, errno)};
  std::string path(resolved);
  std::free(resolved);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return types::Error{types::SysErrorText("stat", path, errno)};
  // Tested before hashing: reading a FIFO could block, and a device may have no end.
  if (!S_ISREG(st.st_mode)) return types::Error{path + " is not a regular file: give the image file itself"};
  // The digest is taken from the resolved path, the same one the URL names.
  types::Result<Sha256Digest> digest = Sha256OfFile(path);
  if (!digest) return digest.error();
  // The comment names the image by its URL, which holds no line break that could end it.
  const std::string url = fileUrl(path);
  return exampleWith("  // DownloadURL and ImageSha256 were filled from the image " + url + ".", url,
                     HexLower(*digest));
}

}  // namespace devkit::ctl

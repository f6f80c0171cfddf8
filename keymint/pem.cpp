// PEM encoding and decoding. The encoder writes the Base64 lines directly, without an
// intermediate Base64 string, since it runs twice or three times per allocation.
#include "keymint/pem.h"

#include "types/base64.h"

namespace keymint {
namespace {

constexpr size_t kLineBytes = 48;  // 64 Base64 characters

char* putText(char* out, std::string_view text) {
  text.copy(out, text.size());
  return out + text.size();
}

// The line starting at `pos` (without its line ending) and the position after the ending.
std::string_view lineAt(std::string_view text, size_t pos, size_t& next) {
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) {
    next = text.size();
    end = text.size();
  } else {
    next = end + 1;
  }
  std::string_view line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decodes the candidate block whose BEGIN line starts at `begin`.
std::optional<PemBlock> decodeAt(std::string_view text, size_t begin) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t pos;
  std::string_view first = trimRight(lineAt(text, begin, pos));
  if (first.size() < kBegin.size() + kDashes.size() || !first.ends_with(kDashes)) return std::nullopt;
  std::string type(first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size()));
  std::string footer = "-----END " + type + "-----";

  std::string body;
  bool inHeaders = true;
  while (pos < text.size()) {
    size_t next;
    std::string_view line = trimRight(lineAt(text, pos, next));
    pos = next;
    if (line == footer) {
      types::Result<std::vector<uint8_t>> bytes = types::Base64Decode(body);
      if (!bytes) return std::nullopt;
      return PemBlock{std::move(type), std::move(*bytes)};
    }
    if (line.starts_with(kDashes)) return std::nullopt;  // another boundary: not this block's end
    if (inHeaders && line.find(':') != std::string_view::npos) continue;
    if (inHeaders && line.empty() && body.empty()) continue;
    inHeaders = false;
    for (char c : line) {
      if (c != ' ' && c != '\t') body.push_back(c);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string PemEncode(std::string_view type, std::span<const uint8_t> der) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----\n";
  const size_t lines = (der.size() + kLineBytes - 1) / kLineBytes;
  const size_t size =
      kBegin.size() + kEnd.size() + 2 * (type.size() + kDashes.size()) + types::Base64Length(der.size()) + lines;
  // Written in place: the text is sized once and filled without appends.
  std::string out(size, '\0');
  char* p = out.data();
  p = putText(putText(putText(p, kBegin), type), kDashes);
  for (size_t i = 0; i < der.size(); i += kLineBytes) {
    size_t n = der.size() - i < kLineBytes ? der.size() - i : kLineBytes;
    p = types::WriteBase64(p, der.data() + i, n);
    *p++ = '\n';
  }
  putText(putText(putText(p, kEnd), type), kDashes);
  return out;
}

std::optional<PemBlock> PemDecodeFirst(std::string_view text) {
  size_t from = 0;
  for (;;) {
    size_t begin = text.find("-----BEGIN ", from);
    if (begin == std::string_view::npos) return std::nullopt;
    // A BEGIN line must start a line.
    if (begin == 0 || text[begin - 1] == '\n') {
      if (std::optional<PemBlock> block = decodeAt(text, begin)) return block;
    }
    from = begin + 1;
  }
}

}  // namespace keymint

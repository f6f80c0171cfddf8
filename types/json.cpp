// JSON writing helpers and strict decoding of the field value types.
#include "types/json.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace types {
namespace json_detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII. Two-byte
  // sequences therefore need no range check further down.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
    cp = cp << 6 | (cc & 0x3f);
  }
  // Refuses overlong forms, surrogates and code points past the Unicode limit. For example, e0 80
  // 80 gives 0, below 0x800, and f4 90 80 80 gives 0x110000.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
    return 0;
  }
  return n;
}

const char* typeNameOf(element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

// The value_unsafe calls check nothing, so e must be a number; the callers test the type first.
// Doubles keep six significant digits, so 1234567.5 reads 1.23457e+06.
std::string numberText(element e) {
  if (e.is_int64()) return std::to_string(e.get_int64().value_unsafe());
  if (e.is_uint64()) return std::to_string(e.get_uint64().value_unsafe());
  char buf[64];
  snprintf(buf, sizeof buf, "%g", e.get_double().value_unsafe());
  return buf;
}

}  // namespace

namespace {

// Characters below 0x80 that the writer escapes: the control characters, '"', '\\', '<', '>', '&'.
constexpr auto kEscaped = [] {
  // Has entries for ASCII only, so a byte must be known to be below 0x80 before it is used as an
  // index.
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\f':
      out.append("\\f");
      break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, sizeof u);
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // Most texts need no escape at all: copy them with their quotes in one go.
  size_t plain = 0;
  while (plain < s.size() && static_cast<unsigned char>(s[plain]) < 0x80 &&
         !kEscaped[static_cast<unsigned char>(s[plain])]) {
    ++plain;
  }
  if (plain == s.size()) {
    size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  // Text is copied in runs between the characters that need an escape. From the first byte
  // above 0x7f on, the rest is checked as UTF-8 once (all text decoded from a file passes);
  // text that fails is checked sequence by sequence.
  enum { kUnchecked, kValid, kInvalid } utf8 = kUnchecked;
  // Bytes from run up to i have been scanned but not yet copied. Whoever writes something in place
  // of a byte must first copy that range and then move run past the byte.
  size_t i = 0, run = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!kEscaped[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      appendEscape(out, c);
      run = ++i;
      continue;
    }
    // Everything before i is ASCII at this point, so checking from i to the end settles the whole
    // text.
    if (utf8 == kUnchecked) utf8 = simdjson::validate_utf8(s.data() + i, s.size() - i) ? kValid : kInvalid;
    if (utf8 == kValid) {
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");  // invalid UTF-8 never reaches a file
      // Only one byte is skipped, so scanning resumes at the next one and two stray bytes give two
      // replacements.
      run = ++i;
    } else {
      i += n;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// The name is copied without escaping, so it must not contain characters that JSON requires to be
// escaped.
void AppendKey(std::string& out, std::string_view name, bool first) {
  char buf[128];
  // The four extra bytes are the comma, two quotes and the colon; names up to 124 bytes go through
  // the buffer. Both paths write the same text.
  if (name.size() + 4 > sizeof buf) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out.append(name);
    out.append("\":");
    return;
  }
  char* p = buf;
  if (!first) *p++ = ',';
  *p++ = '"';
  memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '"';
  *p++ = ':';
  out.append(buf, static_cast<size_t>(p - buf));
}

void EncodeInt(std::string& out, int64_t v) {
  // The longest int64 text, the minimum with its sign, takes 20 characters, so to_chars cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void EncodeUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

Error WrongType(element e, const char* wanted) {
  return Error{std::string("cannot decode JSON ") + typeNameOf(e) + " as " + wanted};
}

// Builds the path from the inside out as an error passes up through the decoders. "field name: X"
// in element 2 becomes "field [2].name: X", and in the list items "field items[2].name: X". An
// index is joined without a dot.
Error InField(std::string_view field, const Error& inner) {
  static constexpr std::string_view kPrefix = "field ";
  const std::string& t = inner.text;
  // The prefix is the only sign that a path has already been started, so an innermost message must
  // not begin with "field ".
  if (t.compare(0, kPrefix.size(), kPrefix) == 0) {
    std::string rest = t.substr(kPrefix.size());
    std::string sep = rest.empty() || rest[0] == '[' ? "" : ".";
    return Error{std::string(kPrefix) + std::string(field) + sep + rest};
  }
  return Error{std::string(kPrefix) + std::string(field) + ": " + t};
}

Error InElement(size_t index, const Error& inner) {
  std::string name = "[";
  name += std::to_string(index);
  name += ']';
  return InField(name, inner);
}

Status DecodeBool(element e, bool& v) {
  bool b;
  if (e.get_bool().get(b) != simdjson::SUCCESS) return WrongType(e, "bool");
  v = b;
  return {};
}

// Leaves v untouched on failure. The bounds are inclusive, and typeName serves only the error
// text.
Status DecodeInt(element e, int64_t& v, int64_t lo, int64_t hi, const char* typeName) {
  if (e.is_int64()) {
    int64_t i = e.get_int64().value_unsafe();
    if (i < lo || i > hi) return Error{"number " + std::to_string(i) + " out of range for " + typeName};
    v = i;
    return {};
  }
  // is_double() holds for every number, so ask for the element type itself.
  if (e.type() == simdjson::dom::element_type::UINT64) {
    // A UINT64 that failed is_int64() lies above the int64 maximum, so it is out of range whatever
    // hi is.
    return Error{"number " + numberText(e) + " out of range for " + typeName};
  }
  if (e.type() == simdjson::dom::element_type::DOUBLE) {
    // The way the number is written decides: 1.0 is parsed as a double and refused too.
    return Error{"number " + numberText(e) + " is not an integer (" + typeName + ")"};
  }
  return WrongType(e, typeName);
}

Status DecodeUint(element e, uint64_t& v, uint64_t hi, const char* typeName) {
  uint64_t u;
  if (e.is_uint64()) {
    u = e.get_uint64().value_unsafe();
  } else if (e.is_int64()) {
    int64_t i = e.get_int64().value_unsafe();
    // Checked before the cast, which would turn -1 into 18446744073709551615.
    if (i < 0) return Error{"number " + std::to_string(i) + " out of range for " + typeName};
    u = static_cast<uint64_t>(i);
  } else if (e.type() == simdjson::dom::element_type::DOUBLE) {
    return Error{"number " + numberText(e) + " is not an integer (" + typeName + ")"};
  } else {
    return WrongType(e, typeName);
  }
  // Both integer branches meet here, so 256 for a uint8 is refused whichever way the parser stored
  // it.
  if (u > hi) return Error{"number " + std::to_string(u) + " out of range for " + typeName};
  v = u;
  return {};
}

Status DecodeString(element e, std::string& v) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return WrongType(e, "string");
  // Copies the text, because the view points into the parser's buffers, which the next parse on
  // this thread overwrites.
  v.assign(s);
  return {};
}

Status DecodeBytes(element e, Bytes& v) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return WrongType(e, "base64 string");
  Result<std::vector<uint8_t>> b = Base64Decode(s);
  if (!b) return b.error();
  // Reached only once the whole text has decoded, so a failure leaves v as it was.
  v = std::move(b).value();
  return {};
}

Status DecodeIp(element e, IpAddr& v) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return WrongType(e, "IP address string");
  // An empty string is accepted and gives the absent address, matching what the encoder writes for
  // one.
  Result<IpAddr> a = ParseIp(s);
  if (!a) return a.error();
  v = *a;
  return {};
}

Status DecodeTime(element e, Time& v) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return WrongType(e, "time string");
  Result<Time> t = ParseRfc3339(s);
  if (!t) return t.error();
  v = *t;
  return {};
}

Status DecodeUuid(element e, Uuid& v) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return WrongType(e, "UUID string");
  Result<Uuid> u = ParseUuid(s);
  if (!u) return u.error();
  v = *u;
  return {};
}

}  // namespace json_detail

// The returned element points into this thread's parser and is valid only until the next ParseJson
// call on the same thread. Finish decoding one text before parsing another.
Result<simdjson::dom::element> ParseJson(std::string_view text) {
  // One parser per thread, reused: its buffers grow to the largest record seen.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The last argument lets simdjson copy the text into a padded buffer of its own, since it reads
  // past the end and a string_view promises no spare bytes there.
  auto err = parser.parse(text.data(), text.size(), true).get(root);
  if (err != simdjson::SUCCESS) return Error{std::string("invalid JSON: ") + simdjson::error_message(err)};
  return root;
}

}  // namespace types

// DER writer: definite minimal lengths, unsigned integers in their shortest positive form.
#include "keymint/der.h"

#include <utility>

namespace keymint::der {

size_t LengthSize(size_t n) {
  // Lengths up to 127 fit in one byte; 128 (0x80) is the first that needs a count byte plus its
  // digits.
  if (n < 0x80) return 1;
  size_t bytes = 0;
  for (size_t v = n; v != 0; v >>= 8) ++bytes;
  return 1 + bytes;
}

void PutLength(uint8_t* p, size_t n) {
  size_t size = LengthSize(n);
  if (size == 1) {
    p[0] = static_cast<uint8_t>(n);
    return;
  }
  // For n = 300 (0x012c), size is 3 and the bytes come out as 82 01 2c.
  p[0] = static_cast<uint8_t>(0x80 | (size - 1));
  for (size_t i = size - 1; i >= 1; --i) {
    p[i] = static_cast<uint8_t>(n & 0xff);
    n >>= 8;
  }
}

size_t Writer::Begin(uint8_t tag) {
  out_.push_back(tag);
  out_.push_back(0);  // one length byte; End widens it when the content is 128 bytes or more
  return out_.size();
}

// Nested values must be closed innermost first: widening an inner length shifts only bytes after
// it, so outer marks stay valid while their measured content grows.
void Writer::End(size_t mark) {
  size_t n = out_.size() - mark;
  size_t size = LengthSize(n);
  if (size > 1) out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(mark), size - 1, 0);
  // The address is taken after the insert, which may have reallocated the buffer.
  PutLength(out_.data() + mark - 1, n);
}

void Writer::Primitive(uint8_t tag, std::span<const uint8_t> content) {
  out_.push_back(tag);
  size_t size = LengthSize(content.size());
  out_.resize(out_.size() + size);
  PutLength(out_.data() + out_.size() - size, content.size());
  Raw(content);
}

void Writer::UnsignedInteger(std::span<const uint8_t> magnitude) {
  size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  std::span<const uint8_t> digits = magnitude.subspan(skip);
  size_t mark = Begin(kInteger);
  // Without this byte, a magnitude of 80 would read as negative; it becomes 02 02 00 80.
  if (digits.empty() || (digits[0] & 0x80) != 0) out_.push_back(0);
  Raw(digits);
  End(mark);
}

}  // namespace keymint::der

// A minimal DER writer for the few fixed structures keymint emits (certificate, public key,
// private key). Building them directly costs a fraction of OpenSSL's generic encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace keymint::der {

// Tags used here.
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kUtcTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kContext0 = 0xa0;  // [0] constructed
constexpr uint8_t kContext1 = 0xa1;  // [1] constructed
constexpr uint8_t kContext3 = 0xa3;  // [3] constructed

// Appends to one buffer; Begin/End bracket a constructed value whose length is filled in at End.
class Writer {
 public:
  explicit Writer(size_t reserve = 512) { out_.reserve(reserve); }

  // Opens a value with `tag`; returns the mark that End needs.
  size_t Begin(uint8_t tag);
  // Closes the value opened at `mark`, writing its length in minimal form.
  void End(size_t mark);

  void Raw(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // A primitive value: tag, length, content.
  void Primitive(uint8_t tag, std::span<const uint8_t> content);
  // An INTEGER holding the unsigned big-endian number `magnitude` (leading zeros are dropped, a
  // zero byte is added when the top bit is set, zero is one 0x00 byte).
  void UnsignedInteger(std::span<const uint8_t> magnitude);

  std::vector<uint8_t>& bytes() { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// The number of bytes of a DER length field for a content of `n` bytes.
size_t LengthSize(size_t n);
// Writes the length field of a content of `n` bytes at `p` (LengthSize(n) bytes).
void PutLength(uint8_t* p, size_t n);

}  // namespace keymint::der

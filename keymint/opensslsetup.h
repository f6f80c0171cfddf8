// How keymint runs OpenSSL: its own fixed algorithms need no configuration file, and every random
// byte comes straight from the kernel's random source (getrandom), with no generator state kept
// in the process: a built-in provider serves OpenSSL's generators from it. An allocation draws
// the bytes it needs in one call (RandomReserve) instead of one call per draw; what it leaves
// unused is wiped when it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace keymint {

// Idempotent; called before the first use of OpenSSL (the first call does the work). Returns
// whether the kernel random source serves OpenSSL's generators.
bool PrepareOpenssl();

// Fills `out` with random bytes: from the thread's live RandomReserve while it has enough left,
// else straight from the kernel. False when the kernel fails us.
bool DrawRandom(std::span<uint8_t> out);

// While one lives, the random draws of its thread are served from `bytes` (at most kMaxBytes)
// taken from the kernel at once; a draw larger than what is left goes to the kernel as before.
// Each byte is wiped as it is served, and the rest when the reserve ends.
class RandomReserve {
 public:
  static constexpr size_t kMaxBytes = 256;  // getrandom serves up to 256 bytes in one call
  explicit RandomReserve(size_t bytes);
  ~RandomReserve();
  RandomReserve(const RandomReserve&) = delete;
  RandomReserve& operator=(const RandomReserve&) = delete;
};

}  // namespace keymint

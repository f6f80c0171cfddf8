// How keymint runs OpenSSL: its own fixed algorithms need no configuration file, and every random
// byte comes straight from the kernel's random source (getrandom), with no generator state kept
// in the process. Besides using the system's random source directly, this keeps OpenSSL's
// provider machinery and configuration unloaded on the allocation path, which saves about
// 1.5 MB of resident memory and a digest look-up per hash.
#pragma once

namespace keymint {

// Idempotent; called before the first use of OpenSSL (the first call does the work).
void PrepareOpenssl();

}  // namespace keymint

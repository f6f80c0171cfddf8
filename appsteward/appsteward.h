// The appsteward program: options, start-up (its lock, its directories checked or created, stale
// markers and temporaries removed, its own restart marker), then its inputs (appsteward/inputs.h)
// served for ever.
#pragma once

namespace appsteward {

// The program: returns only for --version, --help, a usage error, or a stopped loop.
int Main(int argc, char** argv);

}  // namespace appsteward

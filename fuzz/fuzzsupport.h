// What every fuzz target needs around the code it runs: quiet logging, a private scratch
// directory, and a failure that libFuzzer records as a crash.
#pragma once

#include <string>
#include <string_view>

namespace fuzz {

// Sends the agents' log and plain lines to /dev/null (they would drown libFuzzer's own figures);
// FUZZ_LOG=1 in the environment keeps them on standard output.
void QuietLog();

// A fresh directory of this process, removed with everything in it when the process exits.
// It lives on /dev/shm when that is writable (status writes sync their data), else in TMPDIR or /tmp.
const std::string& ScratchDir();

// Removes whatever `path` names (file, symbolic link, FIFO or directory tree); no error if absent.
void RemovePath(const std::string& path);

// Prints what broke to standard error and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(std::string_view what, std::string_view detail = {});

}  // namespace fuzz

// What stewardctl reads from the operator: a config file or standard input, read up to a bound
// so that an endless stream ends; comment lines; and where in the text a JSON syntax error is,
// as line and column.
#pragma once

#include <cstddef>
#include <string>

#include "types/result.h"

namespace devkit::ctl {

// The name of standard input in messages, and the argument that stands for it.
inline const std::string kStandardInput = "standard input";
inline const std::string kStandardInputArg = "-";

// Reads `fd` to its end, or refuses once it holds more than `bound` bytes: at most bound + 1
// bytes are read, so `yes |` or /dev/zero end at once. `source` names the input in messages.
types::Result<std::string> ReadBounded(int fd, const std::string& source, size_t bound);

// The text of FILE, or of standard input for "-", bounded by the agents' bound on a record file.
// A directory or a FIFO is read as it is; a FILE that cannot be opened gives the system's reason.
types::Result<std::string> ReadInput(const std::string& file);

// "standard input" for "-", else the file name.
std::string SourceName(const std::string& file);

// Whole lines whose first characters are // are comments (JSON strings never span lines); they
// are blanked, so line and column of what remains stay those of the file.
std::string WithoutComments(std::string text);

// Where a JSON text first breaks the grammar: "3:14: expected ',' or '}' after a member", with
// the line and column (in characters, from 1) of the offending character. Empty when the text
// is well-formed JSON.
std::string JsonSyntaxError(const std::string& text);

}  // namespace devkit::ctl

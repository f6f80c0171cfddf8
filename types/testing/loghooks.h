// The logger's hooks for tests, benchmarks and fuzz targets: where its lines go, and the prefix
// of a given moment. The agents never call them, so they stay out of types/log.h; types/log.cpp
// defines them.
#pragma once

#include <string>

namespace types::log {

// The prefix for a given moment: "YYYY/MM/DD HH:MM:SS.uuuuuu ".
std::string PrefixFor(long long unixSeconds, int micros);

// Sends the lines to another descriptor (default 1, standard output). Once it returns, no line
// goes to the old descriptor any more.
void SetOutputFd(int fd);

// Decides again whether the output is the journal's stream, from JOURNAL_STREAM and the output
// descriptor as they are now (the logger decides once, at its first line).
void DetectJournal();

}  // namespace types::log

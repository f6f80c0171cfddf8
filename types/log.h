// The one logger: standard output, one write(2) per line.
// Log lines carry the UTC prefix "YYYY/MM/DD HH:MM:SS.uuuuuu "; plain lines are written as they are.
//
// The texts of log lines are part of what the agents offer: operators' tools, the other agents'
// tests and ours read them. They are kept byte for byte, also those that look like slips
// ("MaybeRemoveVerifyImageConfig RefCount zerp", "create Fetcher config map" beside "create
// fetcher config map", "handleDomainstatusModify skipped", the names of functions since renamed,
// such as "updateAIStatusUUID"). Changing one is a change of behaviour: make it on purpose, in a change
// that says so.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace types::log {

// Writes a log line: prefix, text, and a line feed when the text has none.
void Line(std::string_view text);
// Writes the text unchanged (no prefix, no added line feed).
void Plain(std::string_view text);
// Line and Plain of a format and its arguments, formatted straight into the buffer that is written.
void LineFormat(fmt::string_view format, fmt::format_args args);
void PlainFormat(fmt::string_view format, fmt::format_args args);
// Logs the line and ends the process at once with exit status 1.
[[noreturn]] void FatalLine(std::string_view text);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LineFormat(f, fmt::make_format_args(args...));
}
template <class... A>
void Printf(fmt::format_string<A...> f, A&&... args) {
  PlainFormat(f, fmt::make_format_args(args...));
}
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... args) {
  FatalLine(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace types::log

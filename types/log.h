// The one logger: standard output. Log lines carry the UTC prefix "YYYY/MM/DD HH:MM:SS.uuuuuu ";
// plain lines are written as they are.
//
// The thread that runs an event loop gathers its lines: they wait in one buffer and go out in
// one write(2) when its turn ends, and before anything the turn persists, so that the log
// shows every line up to each persisted effect: the atomic record write and the removal of a
// record flush first, and so do a fatal end, exit, fork, abort and crash signals. A kill -9
// loses at most the lines of the turn under way that changed nothing on disk. Other threads'
// lines are written at once, after what was gathered before them.
//
// The texts of log lines are part of what the agents offer: operators' tools, the other agents'
// tests and ours read them. They are kept byte for byte, also those that look like slips
// ("MaybeRemoveVerifyImageConfig RefCount zerp", "create Fetcher config map" beside "create
// fetcher config map", "handleDomainstatusModify skipped", the names of functions since renamed,
// such as "updateAIStatusUUID"). Changing one is a change of behaviour: make it on purpose, in a
// change that says so.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

namespace types::log {

// The priority a line is recorded with when standard output is the journal's stream (systemd's
// JOURNAL_STREAM names its device and inode): each line then starts with "<N>", which journald
// takes off and records; the text after it is what is written without the journal. Log lines
// are kInfo unless they say otherwise, plain lines (the per-function traces) kDebug, and the
// line of a fatal end kErr.
enum class Priority : int { kErr = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// Writes a log line at `priority` (see Line).
void LineAt(Priority priority, std::string_view text);
void LineFormatAt(Priority priority, fmt::string_view format, fmt::format_args args);

// What one turn may gather; a line that does not fit first writes what is gathered, and a
// line longer than this is written on its own.
constexpr size_t kGatherBytes = 64 * 1024;

// From now on the calling thread's lines are gathered (idempotent). The first call also makes
// exit, fork and the crash signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS)
// write what is gathered first; a handler that was installed before runs after it.
void GatherThisThread();
// Writes what is gathered, in one write(2) when the output takes it whole.
void Flush();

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
// A line that warrants a look: a refusal, a failed image, a hostile file.
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... args) {
  LineFormatAt(Priority::kWarning, f, fmt::make_format_args(args...));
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

// Logger: formats the UTC prefix and emits each line whole, so lines of different threads never
// interleave: at once, or gathered for the event loop's turn (log.h).
#include "types/log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "types/testing/loghooks.h"  // PrefixFor and SetOutputFd are defined here
#include "types/time64.h"

namespace types::log {
namespace {

std::atomic<int> outputFd{1};  // tests redirect it while other threads may log
std::mutex writeMutex;

// Whether the output is the journal's stream: -1 not yet decided, 0 no, 1 yes.
std::atomic<int> toJournal{-1};

bool outputIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  struct stat st;
  if (::fstat(outputFd.load(std::memory_order_relaxed), &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

// Appends "<N>" for `priority` when the output is the journal's stream.
template <class Buffer>
void appendPriority(Buffer& out, Priority priority) {
  int decided = toJournal.load(std::memory_order_relaxed);
  if (decided < 0) {
    decided = outputIsJournal() ? 1 : 0;
    toJournal.store(decided, std::memory_order_relaxed);
  }
  if (decided == 0) return;
  const char prefix[3] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
  out.append(prefix, prefix + 3);
}

// Plain text goes out as it is given, in pieces that need not end a line: under the journal
// each line it starts gets the debug priority.
thread_local bool plainAtLineStart = true;

// The prefix only changes its seconds part once a second: cache the formatted date and time.
struct PrefixCache {
  long long second = -1;
  char text[32] = {};
};
thread_local PrefixCache cache;

// The gathered lines: a fixed buffer, so that a crash handler can write it without the lock or
// an allocation. The length grows only after the bytes are in place.
char gathered[kGatherBytes];
std::atomic<size_t> gatheredLength{0};
thread_local bool gathering = false;

// Only write(2): callable from a signal handler.
void writeRaw(const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(outputFd.load(std::memory_order_relaxed), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Under writeMutex.
void flushLocked() {
  const size_t n = gatheredLength.load(std::memory_order_relaxed);
  if (n == 0) return;
  writeRaw(gathered, n);
  gatheredLength.store(0, std::memory_order_relaxed);
}

void writeAll(std::string_view s) {
  std::lock_guard<std::mutex> lock(writeMutex);
  if (!gathering) {
    flushLocked();
    writeRaw(s.data(), s.size());
    return;
  }
  size_t n = gatheredLength.load(std::memory_order_relaxed);
  if (n + s.size() > kGatherBytes) {
    flushLocked();
    n = 0;
  }
  if (s.size() > kGatherBytes) {
    writeRaw(s.data(), s.size());
    return;
  }
  std::memcpy(gathered + n, s.data(), s.size());
  gatheredLength.store(n + s.size(), std::memory_order_release);
}

// ---- Writing what is gathered before the process ends or forks --------------------------------

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
struct sigaction previousAction[NSIG];
// A stack of its own for the crash handler, so that a stack overflow still reaches it.
constexpr size_t kCrashStackBytes = 64 * 1024;
alignas(16) char crashStack[kCrashStackBytes];

// Writes what is gathered, then hands the signal to the handler that was there before (the
// default one ends the process). A fault the kernel raised comes again when the handler returns,
// with its own details, to that handler; a signal that was sent is sent again. Only
// async-signal-safe calls.
void writeGatheredOnCrash(int sig, siginfo_t* info, void*) {
  const size_t n = gatheredLength.load(std::memory_order_acquire);
  gatheredLength.store(0, std::memory_order_relaxed);
  writeRaw(gathered, n);
  ::sigaction(sig, &previousAction[sig], nullptr);
  const bool faultComesAgain =
      info != nullptr && info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL);
  if (!faultComesAgain) ::raise(sig);
}

void installCrashHandlers() {
  stack_t current;
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t own = {};
    own.ss_sp = crashStack;
    own.ss_size = sizeof crashStack;
    ::sigaltstack(&own, nullptr);
  }
  for (int sig : kCrashSignals) {
    struct sigaction action = {};
    action.sa_sigaction = writeGatheredOnCrash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    ::sigaction(sig, &action, &previousAction[sig]);
  }
}

void flushBeforeFork() {
  writeMutex.lock();
  flushLocked();
}
void unlockAfterFork() { writeMutex.unlock(); }
void unlockInChild() {
  gathering = false;  // the child is not the loop: what it logs goes out at once
  writeMutex.unlock();
}

void flushAtExit() { Flush(); }

// Appends "YYYY/MM/DD HH:MM:SS.uuuuuu " to `out`. Only the date and time go through strftime, once a
// second; the microseconds are written digit by digit, as this runs for every log line.
// `out` has room for kPrefixMax bytes; returns the length written.
constexpr size_t kPrefixMax = 48;
size_t formatPrefix(char* out, long long unixSeconds, int micros) {
  if (cache.second != unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(cache.text, sizeof cache.text, "%Y/%m/%d %H:%M:%S", &tm);
    cache.second = unixSeconds;
  }
  char frac[8] = {'.', '0', '0', '0', '0', '0', '0', ' '};
  unsigned u = micros < 0 ? 0u : static_cast<unsigned>(micros) % 1000000u;
  for (int i = 6; i >= 1; --i, u /= 10) frac[i] = static_cast<char>('0' + u % 10);
  const size_t dateTime = std::strlen(cache.text);
  std::memcpy(out, cache.text, dateTime);
  std::memcpy(out + dateTime, frac, sizeof frac);
  return dateTime + sizeof frac;
}

// Control characters (below 0x20, and DEL) inside the values of a line are written escaped, so
// a value cannot end the line early, forge a line of its own or send escape sequences to a
// terminal. The line's own characters, those of its format, stay as they are.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

size_t countControls(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += isControl(c) ? 1 : 0;
  return n;
}

void appendBackslash(fmt::memory_buffer& out, char letter) {
  out.push_back('\\');
  out.push_back(letter);
}

// Appends `value` with its control characters as \n, \r, \t or \xNN. `endsLine`: the value ends
// the line, and a line feed at its end is the line's own.
void appendEscaped(fmt::memory_buffer& out, std::string_view value, bool endsLine) {
  const bool ownLineFeed = endsLine && !value.empty() && value.back() == '\n';
  if (ownLineFeed) value.remove_suffix(1);
  for (unsigned char c : value) {
    switch (c) {
      case '\n':
        appendBackslash(out, 'n');
        break;
      case '\r':
        appendBackslash(out, 'r');
        break;
      case '\t':
        appendBackslash(out, 't');
        break;
      default:
        if (isControl(c)) {
          fmt::format_to(fmt::appender(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  if (ownLineFeed) out.push_back('\n');
}

// Formats each replacement field of `format` on its own and appends it escaped; the text around
// the fields is copied. False, with nothing appended, for a format this does not take apart
// (nested fields), which is then formatted whole.
bool formatFieldsEscaped(fmt::memory_buffer& out, std::string_view format, fmt::format_args args) {
  fmt::memory_buffer line;
  fmt::memory_buffer value;
  size_t nextIndex = 0;
  for (size_t i = 0; i < format.size();) {
    const char c = format[i];
    if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) {
      line.push_back(c);
      i += 2;
      continue;
    }
    if (c != '{') {
      line.push_back(c);
      ++i;
      continue;
    }
    const size_t close = format.find('}', i);
    if (close == std::string_view::npos) return false;
    std::string_view field = format.substr(i + 1, close - i - 1);
    if (field.find('{') != std::string_view::npos) return false;
    std::string one = "{";
    if (field.empty() || field[0] == ':') one += std::to_string(nextIndex++);
    one.append(field).push_back('}');
    value.clear();
    fmt::vformat_to(fmt::appender(value), one, args);
    appendEscaped(line, std::string_view(value.data(), value.size()), close + 1 == format.size());
    i = close + 1;
  }
  out.append(line.data(), line.data() + line.size());
  return true;
}

// Formats into `out`; values that hold control characters are written escaped. The common line,
// whose values hold none, is formatted once and left as it is.
void formatLine(fmt::memory_buffer& out, fmt::string_view format, fmt::format_args args) {
  const size_t start = out.size();
  fmt::vformat_to(fmt::appender(out), format, args);
  const std::string_view own(format.data(), format.size());
  if (countControls(std::string_view(out.data() + start, out.size() - start)) == countControls(own)) return;
  out.resize(start);
  if (!formatFieldsEscaped(out, own, args)) fmt::vformat_to(fmt::appender(out), format, args);
}

}  // namespace

std::string PrefixFor(long long unixSeconds, int micros) {
  char prefix[kPrefixMax];
  return std::string(prefix, formatPrefix(prefix, unixSeconds, micros));
}

void Line(std::string_view text) { LineAt(Priority::kInfo, text); }

void LineAt(Priority priority, std::string_view text) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  char prefix[kPrefixMax];
  std::string line;
  line.reserve(kPrefixMax + text.size() + 4);
  appendPriority(line, priority);
  line.append(prefix, formatPrefix(prefix, tv.tv_sec, static_cast<int>(tv.tv_usec)));
  if (countControls(text) == 0 || (countControls(text) == 1 && text.back() == '\n')) {
    line.append(text);
  } else {
    // The whole text is a value (an error text naming a path, a fatal message): escaped.
    fmt::memory_buffer escaped;
    appendEscaped(escaped, text, true);
    line.append(escaped.data(), escaped.size());
  }
  if (line.back() != '\n') line.push_back('\n');
  writeAll(line);
}

// Under the journal, "<7>" before each line that `text` starts.
void writePlain(std::string_view text) {
  if (text.empty()) return;
  fmt::memory_buffer marked;
  appendPriority(marked, Priority::kDebug);
  if (marked.size() == 0) return writeAll(text);
  marked.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    if (plainAtLineStart) appendPriority(marked, Priority::kDebug);
    marked.append(text.data() + start, text.data() + end);
    plainAtLineStart = text[end - 1] == '\n';
    start = end;
  }
  writeAll(std::string_view(marked.data(), marked.size()));
}

void Plain(std::string_view text) { writePlain(text); }

void LineFormat(fmt::string_view format, fmt::format_args args) { LineFormatAt(Priority::kInfo, format, args); }

void LineFormatAt(Priority priority, fmt::string_view format, fmt::format_args args) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  fmt::memory_buffer line;  // 500 bytes on the stack: most lines need no allocation at all
  appendPriority(line, priority);
  char prefix[kPrefixMax];
  line.append(prefix, prefix + formatPrefix(prefix, tv.tv_sec, static_cast<int>(tv.tv_usec)));
  const size_t start = line.size();
  formatLine(line, format, args);
  if (line.size() == start || line[line.size() - 1] != '\n') line.push_back('\n');
  writeAll(std::string_view(line.data(), line.size()));
}

void PlainFormat(fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer text;
  formatLine(text, format, args);
  writePlain(std::string_view(text.data(), text.size()));
}

void FatalLine(std::string_view text) {
  LineAt(Priority::kErr, text);
  Flush();
  _exit(1);
}

void GatherThisThread() {
  if (gathering) return;
  static const bool installed = [] {
    installCrashHandlers();
    std::atexit(flushAtExit);
    return pthread_atfork(flushBeforeFork, unlockAfterFork, unlockInChild) == 0;
  }();
  (void)installed;
  gathering = true;
}

void Flush() {
  if (gatheredLength.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(writeMutex);
  flushLocked();
}

void SetOutputFd(int fd) {
  // Under the write lock: once this returns, no line goes to the old descriptor any more, and
  // what was gathered went to the old one.
  std::lock_guard<std::mutex> lock(writeMutex);
  flushLocked();
  outputFd.store(fd, std::memory_order_relaxed);
  toJournal.store(-1, std::memory_order_relaxed);
}

void DetectJournal() { toJournal.store(outputIsJournal() ? 1 : 0, std::memory_order_relaxed); }

}  // namespace types::log

// Logger: formats the UTC prefix and emits each line with a single write(2), so lines of
// different threads never interleave and nothing sits in a user-space buffer at a kill -9.
#include "types/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace types::log {
namespace {

std::atomic<int> outputFd{1};  // tests redirect it while other threads may log
std::mutex writeMutex;

// The prefix only changes its seconds part once a second: cache the formatted date and time.
struct PrefixCache {
  long long second = -1;
  char text[32] = {};
};
thread_local PrefixCache cache;

void writeAll(std::string_view s) {
  std::lock_guard<std::mutex> lock(writeMutex);
  const char* p = s.data();
  size_t left = s.size();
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

}  // namespace

std::string PrefixFor(long long unixSeconds, int micros) {
  char prefix[kPrefixMax];
  return std::string(prefix, formatPrefix(prefix, unixSeconds, micros));
}

void Line(std::string_view text) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  char prefix[kPrefixMax];
  std::string line;
  line.reserve(kPrefixMax + text.size() + 1);
  line.append(prefix, formatPrefix(prefix, tv.tv_sec, static_cast<int>(tv.tv_usec)));
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  writeAll(line);
}

void Plain(std::string_view text) { writeAll(text); }

void LineFormat(fmt::string_view format, fmt::format_args args) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  fmt::memory_buffer line;  // 500 bytes on the stack: most lines need no allocation at all
  char prefix[kPrefixMax];
  line.append(prefix, prefix + formatPrefix(prefix, tv.tv_sec, static_cast<int>(tv.tv_usec)));
  const size_t start = line.size();
  fmt::vformat_to(fmt::appender(line), format, args);
  if (line.size() == start || line[line.size() - 1] != '\n') line.push_back('\n');
  writeAll(std::string_view(line.data(), line.size()));
}

void PlainFormat(fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer text;
  fmt::vformat_to(fmt::appender(text), format, args);
  writeAll(std::string_view(text.data(), text.size()));
}

void FatalLine(std::string_view text) {
  Line(text);
  _exit(1);
}

void SetOutputFd(int fd) {
  // Under the write lock: once this returns, no line goes to the old descriptor any more.
  std::lock_guard<std::mutex> lock(writeMutex);
  outputFd.store(fd, std::memory_order_relaxed);
}

}  // namespace types::log

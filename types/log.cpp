// Logger: formats the UTC prefix and emits each line with a single write(2), so lines of
// different threads never interleave and nothing sits in a user-space buffer at a kill -9.
#include "types/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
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
void appendPrefix(std::string& out, long long unixSeconds, int micros) {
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
  out.append(cache.text);
  out.append(frac, sizeof frac);
}

}  // namespace

std::string PrefixFor(long long unixSeconds, int micros) {
  std::string out;
  appendPrefix(out, unixSeconds, micros);
  return out;
}

void Line(std::string_view text) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::string line;
  line.reserve(32 + text.size());
  appendPrefix(line, tv.tv_sec, static_cast<int>(tv.tv_usec));
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  writeAll(line);
}

void Plain(std::string_view text) { writeAll(text); }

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

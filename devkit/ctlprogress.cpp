// Download progress and retries of the images of an instance, for stewardctl's views.
#include "devkit/ctlprogress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "devkit/ctlview.h"

namespace devkit::ctl {
namespace {

// Cells between the brackets of the bar; ProgressBar caps `filled` at this, so `kBarWidth -
// filled` cannot wrap.
constexpr size_t kBarWidth = 20;

double unixSeconds(const types::Time& t) { return static_cast<double>(t.unixSeconds) + t.nanos / 1e9; }

}  // namespace

std::string ByteText(uint64_t bytes) {
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  // The first division happens here, so units[0] is already KiB: 1536 / 1024 gives "1.5 KiB" with
  // no turn of the loop.
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  // The bound on `u` keeps the index inside the table; past PiB the number just grows.
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string DurationText(double seconds) {
  // Rounding comes before the choice of unit, so 59.7 becomes 60 and reads "1 min 0 s", not "60
  // s". A negative time counts as 0.
  auto s = static_cast<int64_t>(std::llround(std::max(seconds, 0.0)));
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
  return fmt::format("{} d {} h", s / 86400, s % 86400 / 3600);
}

FetchFigures FiguresOf(const ImageFetch& fetch, uint64_t maxSize) {
  FetchFigures f;
  if (!fetch.status) return f;
  const types::FetcherStatus& s = *fetch.status;
  f.bytes = s.Size;
  f.total = s.ReservedSpace;
  // Once the bytes reach MaxSize the total is no longer a mere bound, and the percentage and full
  // bar can be shown.
  f.totalIsBound = maxSize != 0 && s.ReservedSpace == maxSize && s.Size < maxSize;
  // Measured to the moment the status was written, not to now, so the rate does not sink between
  // two publications.
  const double elapsed = fetch.writtenUnixSeconds - unixSeconds(s.ModTime);
  if (!s.ModTime.IsZero() && elapsed > 0 && s.Size > 0) f.bytesPerSecond = static_cast<double>(s.Size) / elapsed;
  // `total > bytes` also keeps the unsigned subtraction below from wrapping.
  if (f.bytesPerSecond > 0 && f.total > f.bytes && !f.totalIsBound) {
    f.secondsLeft = static_cast<double>(f.total - f.bytes) / f.bytesPerSecond;
  }
  return f;
}

std::string ProgressText(const FetchFigures& f) {
  std::string text = ByteText(f.bytes);
  if (f.total == 0) {
    text += " of an unknown size";
  } else {
    text += fmt::format(" of {}{}", f.totalIsBound ? "at most " : "", ByteText(f.total));
    if (!f.totalIsBound) text += fmt::format(" ({}%)", std::min<uint64_t>(100, f.bytes * 100 / f.total));
  }
  text +=
      f.bytesPerSecond > 0 ? ", " + ByteText(static_cast<uint64_t>(f.bytesPerSecond)) + "/s" : ", rate not known yet";
  if (f.secondsLeft >= 0) text += ", " + DurationText(f.secondsLeft) + " left";
  return text;
}

std::string ProgressBar(const FetchFigures& f) {
  size_t filled = 0;
  std::string percent = "  ?%";
  if (f.total != 0 && !f.totalIsBound) {
    uint64_t p = std::min<uint64_t>(100, f.bytes * 100 / f.total);
    // 12 MiB of 24 MiB fill 12 * 20 / 24 = 10 cells; the division rounds down, so the last cell
    // fills only at the full size.
    filled = static_cast<size_t>(std::min<uint64_t>(kBarWidth, f.bytes * kBarWidth / f.total));
    percent = fmt::format("{:3}%", p);
  }
  return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " + percent + " " + ProgressText(f);
}

uint64_t MaxSizeOf(const Instance& inst, size_t index) {
  // FiguresOf takes 0 as no limit, so the total is then not treated as a bound.
  if (!inst.config || !inst.config->StorageConfigList || index >= inst.config->StorageConfigList->size()) return 0;
  return (*inst.config->StorageConfigList)[index].MaxSize;
}

std::vector<ImageDownload> DownloadsOf(const Instance& inst) {
  std::vector<ImageDownload> out;
  for (size_t i = 0; i < inst.fetches.size(); ++i) {
    const ImageFetch& fetch = inst.fetches[i];
    // `i` is the position in the whole list, skipped images included, because MaxSizeOf looks up
    // the config entry by the same position.
    if (!fetch.status || fetch.status->State != types::SwStateDownloading) continue;
    out.push_back({i, FiguresOf(fetch, MaxSizeOf(inst, i))});
  }
  return out;
}

std::string RetryText(const ImageFetch& fetch) {
  if (!fetch.status) return "";
  const types::FetcherStatus& s = *fetch.status;
  std::string text = fmt::format("retries {}", s.RetryCount);
  if (!s.LastErr.empty()) {
    text += ", last error " + Printable(ErrorSummary(s.LastErr)) +
            fmt::format(" (at {})", s.LastErrTime.IsZero() ? "-" : s.LastErrTime.Rfc3339());
  }
  return text;
}

}  // namespace devkit::ctl

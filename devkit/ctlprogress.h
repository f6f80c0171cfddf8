// How stewardctl shows an image on its way down: bytes so far, the total, the rate and the time
// left, as a line of text or as a progress bar, and what the fetcher says of its retries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devkit/ctlrecords.h"

namespace devkit::ctl {

// The figures of one download as the fetcher last published them. The rate is the average
// since the download began (its ModTime) up to when that status was written.
struct FetchFigures {
  uint64_t bytes = 0;
  uint64_t total = 0;          // 0: unknown
  bool totalIsBound = false;   // the total is MaxSize, the server having said no size
  double bytesPerSecond = -1;  // < 0: not known yet
  double secondsLeft = -1;     // < 0: not known
};
FetchFigures FiguresOf(const ImageFetch& fetch, uint64_t maxSize);
// The MaxSize the instance's config gives its image at `index`; 0 when none.
uint64_t MaxSizeOf(const Instance& inst, size_t index);

// "12.0 MiB of 100.0 MiB (12%), 2.1 MiB/s, 42 s left"
std::string ProgressText(const FetchFigures& f);
// "[##########..........]  50% 12.0 MiB of 24.0 MiB, 2.1 MiB/s, 6 s left"
std::string ProgressBar(const FetchFigures& f);

// One entry per image that the fetcher is downloading for the instance, in list order: its
// position and its figures.
struct ImageDownload {
  size_t index = 0;
  FetchFigures figures;
};
std::vector<ImageDownload> DownloadsOf(const Instance& inst);

// "retries 3, last error <summary> (at <time>)"; empty when the fetcher has no status yet.
std::string RetryText(const ImageFetch& fetch);

// 1536 -> "1.5 KiB"
std::string ByteText(uint64_t bytes);
// 75 -> "1 min 15 s"
std::string DurationText(double seconds);

}  // namespace devkit::ctl

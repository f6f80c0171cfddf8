// The atomic replacement of a record file on the file system of /var/tmp (where a device keeps
// its configs, on flash), as the agents replace theirs, beside the same replacement followed by a
// sync of the target directory, which would make the rename itself durable at once. The ratio of
// the two is the price of that directory sync per record.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "types/recordfile.h"

namespace {

// A record of about an EIDStatus's size.
const std::string kRecord(2048, 'r');

// base/agent/status, removed again at the end.
class RecordDirectory {
 public:
  RecordDirectory() {
    char tmpl[] = "/var/tmp/recordfile-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) base_ = tmpl;
    dir_ = base_ + "/agent/status";
    std::filesystem::create_directories(dir_);
  }
  ~RecordDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string base_, dir_;
};

void replace(benchmark::State& state, bool syncDirectory) {
  RecordDirectory records;
  const std::string path = records.dir() + "/x.json";
  int dirFd = ::open(records.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    if (!types::WriteFileAtomic(path, kRecord, "bench", 0644)) state.SkipWithError("write failed");
    if (syncDirectory && ::fsync(dirFd) != 0) state.SkipWithError("directory sync failed");
  }
  ::close(dirFd);
}

void BM_RecordFile_AtomicWrite(benchmark::State& s) { replace(s, false); }
void BM_RecordFile_AtomicWriteThenDirectorySync(benchmark::State& s) { replace(s, true); }

BENCHMARK(BM_RecordFile_AtomicWrite)->UseRealTime();
BENCHMARK(BM_RecordFile_AtomicWriteThenDirectorySync)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Reading whole record files, and writing them by atomic replacement: the one home of a record
// write that ends the agent when it fails.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/record.h"
#include "types/result.h"

namespace types {

// Record files larger than this are refused instead of read.
constexpr size_t kMaxRecordFileSize = 4 * 1024 * 1024;

// Reads the whole file. The open never blocks (a FIFO named *.json cannot hang the caller) and
// anything but a regular file of at most kMaxRecordFileSize bytes (a symbolic link, a FIFO, a
// directory, a larger file) is refused with a clear error.
// `opened`, when given, receives the fstat(2) of the file as opened, taken before it is read.
Result<std::string> ReadRecordFile(const std::string& path, struct stat* opened = nullptr);
// The same, for a file that may be absent: nullopt, without an error, when stat(2) would not find
// it; found or not, it costs no stat of its own when the file is there or plainly gone.
Result<std::optional<std::string>> ReadRecordFileIfPresent(const std::string& path);

// Writes `content` to `path` by atomic replacement: a temporary file in the parent folder of the
// target's directory (which no watcher watches), data synced, mode `mode`, then renamed over the
// target. The log's gathered lines are written before the rename. When the parent cannot hold it (another file system,
// no write access) the temporary lives in the target's own directory under a name that does not end in ".json".
// `writer` names the agent; it marks its temporaries so that RemoveStaleTemporaries finds them.
Status WriteFileAtomic(const std::string& path, std::string_view content, std::string_view writer, mode_t mode = 0644);
// The files WriteFileAtomic has put in place in this process.
uint64_t RecordsWritten();

// Writes the record's encoding at `path` by WriteFileAtomic with mode 0644, or ends the agent: a
// record left stale would be believed by its readers. The fatal line is the error's text, directly
// followed by `path` when `pathInFatalLine`.
void WriteRecordOrEnd(const Record& record, const std::string& path, std::string_view writer,
                      bool pathInFatalLine = true);

// The same for a status that its readers, and its writer after a restart, must read back: one
// whose encoding exceeds kMaxRecordFileSize is not written (the file keeps what it had), logged
// with the bound and by how much.
void WriteStatusRecordOrEnd(const Record& status, const std::string& path, std::string_view writer);
// The same for a status already encoded.
void WriteStatusJsonOrEnd(std::string_view json, const std::string& path, std::string_view writer);

// Removes the record file at `path`, after the log's gathered lines (they led to it). Gives 0 or
// the errno of the failed unlink(2).
int RemoveRecordFile(const std::string& path);

// Called by a program at start, before its threads, when it never changes its umask: records the
// umask so that WriteFileAtomic skips the fchmod(2) where the umask leaves `mode` as it is.
// Without it every write sets the mode explicitly.
void NoteFixedUmask();

// Removes temporaries that a killed `writer` left in `dir` (the target directory) and in its parent.
void RemoveStaleTemporaries(const std::string& dir, std::string_view writer);

// The prefix of a writer's temporary file names.
std::string TemporaryPrefix(std::string_view writer);

// stat(2) succeeds for the path.
bool PathExists(const std::string& path);

// "<op> <path>: <strerror(err)>", the text of a failed system call on a path.
std::string SysErrorText(std::string_view op, const std::string& path, int err);

}  // namespace types

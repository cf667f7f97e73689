// File-system helpers shared by every component: whole-file reads, the one
// atomic write (temporary file, fsync, rename, fsync of the directory),
// directory creation and path joining. Stateless and thread-safe. Every
// failure throws velt::Error with the errno and the path in its text. The
// durable writes go through a FileSystem (platform/file_system.h), the
// POSIX one unless the caller names another.
#ifndef VELT_PLATFORM_FILES_H_
#define VELT_PLATFORM_FILES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace velt {

// Whole contents of `path`. Throws when the file cannot be read.
std::string ReadFile(const std::string& path);

// Contents of `path`, or nullopt when it does not exist (other failures throw).
std::optional<std::string> ReadFileIfExists(const std::string& path);

// Exactly out.size() bytes of `file` (opened from `path`) from byte
// `offset`. Throws "cannot read <path>: <reason>" with the errno, or EIO
// "file shorter than expected: <path>" when the file ends first.
void ReadFileAt(const UniqueFd& file, uint64_t offset, std::span<uint8_t> out,
                const std::string& path);

// Replaces `path` with `data` so that a crash leaves either the old or the new
// contents: writes "<path>.tmp.<pid>.<n>", fsyncs it, renames it over `path`
// and fsyncs the directory. `mode` applies to a newly created file.
void WriteFileAtomically(const std::string& path, std::span<const uint8_t> data,
                         unsigned mode = 0644, FileSystem& fs = FileSystem::Default());
void WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode = 0644,
                         FileSystem& fs = FileSystem::Default());

// Flushes the directory entry list of `dir` to disk.
void SyncDirectory(const std::string& dir, FileSystem& fs = FileSystem::Default());

// Creates `dir` and every missing parent (like mkdir -p) as 0750 before the
// umask: the service's data is for its operators' group only. Existing is fine.
void MakeDirectories(const std::string& dir, FileSystem& fs = FileSystem::Default());

bool FileExists(const std::string& path);
// Bytes an unprivileged writer may still put on the file system of `dir`
// (statvfs), at most INT64_MAX; throws when it cannot be read.
int64_t FreeSpace(const std::string& dir);
bool DirectoryExists(const std::string& path);

// "a" + "b" -> "a/b", without doubling separators; a "\" in either part
// becomes "/" (paths composed the Windows way keep working).
std::string JoinPath(std::string_view a, std::string_view b);

// Replaces every "\" with "/".
std::string ToSlashes(std::string_view path);

// The directory part of `path` ("." when there is none).
std::string DirName(std::string_view path);

}  // namespace velt

#endif  // VELT_PLATFORM_FILES_H_

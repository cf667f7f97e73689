// File-system helpers shared by every component: whole-file reads, the one
// atomic write (temporary file, fsync, rename, fsync of the directory),
// directory creation and path joining. Stateless and thread-safe. Every
// failure throws velt::Error with the errno and the path in its text.
#ifndef VELT_PLATFORM_FILES_H_
#define VELT_PLATFORM_FILES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velt {

// Whole contents of `path`. Throws when the file cannot be read.
std::string ReadFile(const std::string& path);

// Contents of `path`, or nullopt when it does not exist (other failures throw).
std::optional<std::string> ReadFileIfExists(const std::string& path);

// Replaces `path` with `data` so that a crash leaves either the old or the new
// contents: writes "<path>.tmp.<pid>.<n>", fsyncs it, renames it over `path`
// and fsyncs the directory. `mode` applies to a newly created file.
void WriteFileAtomically(const std::string& path, std::span<const uint8_t> data,
                         unsigned mode = 0644);
void WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode = 0644);

// Flushes the directory entry list of `dir` to disk.
void SyncDirectory(const std::string& dir);

// Creates `dir` and every missing parent (like mkdir -p) as 0750 before the
// umask: the service's data is for its operators' group only. Existing is fine.
void MakeDirectories(const std::string& dir);

bool FileExists(const std::string& path);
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

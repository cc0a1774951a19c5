#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace strelix {

// Writes `text` to `path`: the file is created with mode 0600 or truncated, and
// its mode is set to 0600 before anything is written (a wider file whose mode
// cannot be narrowed is refused), then the data is flushed to disk.
std::error_code WritePrivateFile(const std::filesystem::path& path, std::string_view text);

// Reads the whole file. Fails for a directory too.
std::error_code ReadWholeFile(const std::filesystem::path& path, std::string& out);

// Flushes a directory's entries (a rename in it) to disk; failures are ignored,
// as some file systems cannot sync a directory.
void SyncDirectory(const std::filesystem::path& directory) noexcept;

// Creates the parent directory of `path` (and its ancestors) when it has one,
// then sets the parent's mode to 0700, ignoring a failure of the mode change.
// Throws the file system library's error when the directory cannot be created.
void PrepareParentDirectory(const std::filesystem::path& path);

}  // namespace strelix

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace veltraxon::relaycommon {

// Who may read a file that ReplaceFile writes.
enum class FileReaders {
  // The owner only: the temporary file is 0600 from its first byte (a leftover one with wider
  // permissions is narrowed before anything is written, or refused when it cannot be) and is never
  // opened through a symbolic link. For files that hold secrets.
  kOwner,
  // Everyone: a new temporary file gets 0644 less the umask.
  kEveryone,
};

// Where ReplaceFile stopped, and the system's error.
struct ReplaceFailure {
  enum class Step {
    kOpen,        // the temporary file could not be opened (or narrowed); `path` is untouched
    kWrite,       // writing, flushing or closing it failed; it is removed, `path` is untouched
    kRename,      // it could not take the place of `path`; it is removed, `path` is untouched
    kSyncFolder,  // `path` holds the new text, but the folder may not have it on disk yet
  };
  Step step;
  std::error_code error;
};

// Replaces `path` with `text` in one step: the text goes to <path>.tmp (created, or a leftover one
// truncated), is flushed to disk and renamed over `path`; then the folder is flushed, so that the
// new file survives a crash. A reader sees the old file or the new one, never a torn one.
std::optional<ReplaceFailure> ReplaceFile(const std::filesystem::path& path, std::string_view text,
                                          FileReaders readers);

// Reads the whole file into `out`, straight, so that a secret's text leaves no second copy behind.
// Fails with the system's error, for a directory too.
std::error_code ReadWholeFile(const std::filesystem::path& path, std::string& out);

// Writes all of `text` to `fd`, going on after an interrupted or partial write.
std::error_code WriteAll(int fd, std::string_view text);

// Flushes a folder's entries (a rename or a new file in it) to disk; the empty path is the
// current folder.
std::error_code SyncFolder(const std::filesystem::path& folder);

}  // namespace veltraxon::relaycommon

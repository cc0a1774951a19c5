#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace veltraxon_desktop_lib::platform {

// Writes `text` to `path` in place: the file is created, or truncated and rewritten. A new file
// gets 0666 less the umask.
std::error_code write_text_file(const std::filesystem::path& path, std::string_view text);

// Replaces `path` with `text` in one step, for files holding secrets: the text goes to
// <path>.tmp (mode 0600 from its creation), is flushed to disk and renamed over `path`, and the
// folder is flushed too. A reader sees the old file or the new one, never a torn one; after a
// crash the file is whole. On failure the temporary file is removed and `path` is untouched.
std::error_code replace_private_file(const std::filesystem::path& path, std::string_view text);

// Makes sure `dir` exists with mode 0700: missing parents get the default mode, `dir` itself is
// created 0700, or narrowed to 0700 when it exists already. For folders that hold secrets.
std::error_code ensure_private_dir(const std::filesystem::path& dir);

// Moves a file that cannot be used out of the way, to <path>.unreadable-<ms since the epoch>, so
// that nothing writes over what may still be someone's data. The new name, or the error.
std::error_code move_aside(const std::filesystem::path& path, std::filesystem::path& moved_to);

// Reads the whole file into `out`, straight, so that a secret's text leaves no second copy
// behind. Fails with the system's error (a directory included).
std::error_code read_file(const std::filesystem::path& path, std::string& out);

// The same for text: fails with EILSEQ when the bytes are not UTF-8.
std::error_code read_utf8_file(const std::filesystem::path& path, std::string& out);

// The whole content of `path`, or nothing when it cannot be read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace veltraxon_desktop_lib::platform

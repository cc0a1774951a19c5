#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace veltraxon_desktop_lib::platform {

// Writes `text` to `path` in place: the file is created, or truncated and rewritten. A new file
// gets 0666 less the umask.
std::error_code write_text_file(const std::filesystem::path& path, std::string_view text);

// The same for files holding secrets: the file ends with exactly `mode`, also when it existed with
// wider permissions, and the permissions are set before any byte is written.
std::error_code write_private_text_file(const std::filesystem::path& path, std::string_view text,
                                        mode_t mode = 0600);

// Reads the whole file into `out`, straight, so that a secret's text leaves no second copy
// behind. Fails with the system's error (a directory included).
std::error_code read_file(const std::filesystem::path& path, std::string& out);

// The same for text: fails with EILSEQ when the bytes are not UTF-8.
std::error_code read_utf8_file(const std::filesystem::path& path, std::string& out);

// The whole content of `path`, or nothing when it cannot be read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace veltraxon_desktop_lib::platform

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

// The whole content of `path`, or nothing when it cannot be read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace veltraxon_desktop_lib::platform

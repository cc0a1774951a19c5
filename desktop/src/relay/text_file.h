#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace veltraxon_desktop_lib::strelix {

// Reads the whole file into `out` as UTF-8 text. Fails with the system's error (a directory
// included), or with EILSEQ when the bytes are not UTF-8.
std::error_code read_utf8_file(const std::filesystem::path& path, std::string& out);

}  // namespace veltraxon_desktop_lib::strelix

#pragma once

#include <filesystem>

namespace strelix {

// Creates the parent directory of `path` (and its ancestors) when it has one,
// then sets the parent's mode to 0700, ignoring a failure of the mode change.
// Throws the file system library's error when the directory cannot be created.
void PrepareParentDirectory(const std::filesystem::path& path);

}  // namespace strelix

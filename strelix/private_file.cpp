/*
 * Readies the directory for a file that only its owner may reach.
 */
#include "strelix/private_file.h"

#include <system_error>

namespace strelix {

void PrepareParentDirectory(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has no parent; the working directory's mode stays untouched.
  if (parent.empty()) return;
  std::filesystem::create_directories(parent);
  std::error_code ignored;
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ignored);
}

}  // namespace strelix

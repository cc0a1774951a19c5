#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "result.h"

namespace veltraxon_desktop_lib::platform {

// Where the program finds its per-user data and its own installation.
class AppPaths {
 public:
  // `identifier` names the per-user data directory; `package_name` the resource folder of an
  // installation under /usr.
  AppPaths(std::string identifier, std::string package_name);

  // $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the identifier; nothing when
  // neither can be determined.
  std::optional<std::filesystem::path> app_data_dir() const;

  // The folder of the running executable.
  Result<std::filesystem::path> executable_dir() const;

  // The folder of the program's resources: <prefix>/lib/<package> for an executable installed in
  // <prefix>/bin with a prefix ending in /usr, otherwise the executable's own folder.
  std::optional<std::filesystem::path> resource_dir() const;

  // The user's XDG configuration folder ($XDG_CONFIG_HOME or ~/.config).
  static std::optional<std::filesystem::path> config_dir();
  static std::optional<std::filesystem::path> home_dir();

 private:
  std::string identifier_;
  std::string package_name_;
};

}  // namespace veltraxon_desktop_lib::platform

/*
 * Works out per-user folders from the environment, with the password database as fallback for the
 * home folder, and installation folders from the running executable. Each call looks everything up
 * afresh; no folder is created or checked for existence.
 */
#include "platform/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/os_error.h"

namespace veltraxon_desktop_lib::platform {

namespace {

// An empty or relative value counts as unset, so callers move on to their fallback and no result
// depends on the working directory.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

AppPaths::AppPaths(std::string identifier, std::string package_name)
    : identifier_(std::move(identifier)), package_name_(std::move(package_name)) {}

std::optional<std::filesystem::path> AppPaths::home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  // The strings of `entry` live in this buffer, so it must last until pw_dir has been copied into
  // the path.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving `found` null, hence both tests.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> AppPaths::config_dir() {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return config;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> AppPaths::app_data_dir() const {
  if (auto data = absolute_env("XDG_DATA_HOME")) return *data / identifier_;
  if (auto home = home_dir()) return *home / ".local" / "share" / identifier_;
  return std::nullopt;
}

Result<std::filesystem::path> AppPaths::executable_dir() const {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Result<std::filesystem::path>::failure(os_error_text(error));
  // The root path is its own parent, which the second test catches.
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    return Result<std::filesystem::path>::failure("current executable path has no parent");
  }
  return Result<std::filesystem::path>::success(exe.parent_path());
}

std::optional<std::filesystem::path> AppPaths::resource_dir() const {
  const auto exe_dir = executable_dir();
  if (!exe_dir.ok()) return std::nullopt;
  const auto& dir = exe_dir.value();
  // /usr/bin gives /usr/lib/<package>, while /usr/local/bin is returned unchanged because its
  // parent is named "local".
  if (dir.filename() == "bin" && dir.parent_path().filename() == "usr") {
    return dir.parent_path() / "lib" / package_name_;
  }
  return dir;
}

}  // namespace veltraxon_desktop_lib::platform

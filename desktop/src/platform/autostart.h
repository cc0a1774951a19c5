#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace veltraxon_desktop_lib::platform {

// Starting the program at login, as an XDG autostart desktop entry.
class Autostart {
 public:
  // `autostart_dir` is the user's autostart folder (nothing when it cannot be determined);
  // `entry_name` the file name of the entry; `executable` the program to start.
  Autostart(std::optional<std::filesystem::path> autostart_dir, std::string entry_name, std::string app_name,
            std::filesystem::path executable);

  // The folder of the current user ($XDG_CONFIG_HOME/autostart or ~/.config/autostart).
  static std::optional<std::filesystem::path> user_autostart_dir();

  // Writes the entry; failure: a message.
  std::optional<std::string> enable() const;
  // Removes the entry; an absent entry counts as removed.
  std::optional<std::string> disable() const;
  bool is_enabled() const;

  // The entry's text.
  std::string entry_text() const;

 private:
  std::optional<std::filesystem::path> dir_;
  std::string entry_name_;
  std::string app_name_;
  std::filesystem::path executable_;
};

}  // namespace veltraxon_desktop_lib::platform

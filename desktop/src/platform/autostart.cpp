/*
 * Manages one desktop entry in the user's autostart folder, where the file itself is the on/off
 * state: enabling writes it, disabling deletes it. No flag is kept in memory, so a change made by
 * another program shows at the next query. Operations that can fail return a message, or nothing
 * on success.
 */
#include "platform/autostart.h"

#include "platform/app_paths.h"
#include "platform/os_error.h"
#include "platform/text_file.h"

namespace veltraxon_desktop_lib::platform {

namespace {

// A path as one quoted argument of an Exec key. Inside quotes the desktop-entry rules reserve
// ", `, $ and \ (escaped by a backslash), the value itself escapes each backslash once more, and
// % starts a field code.
std::string exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      // For $ the file gets \\$: reading the value leaves \$, and unquoting the argument leaves $.
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      // One backslash becomes four: reading the value halves them to two, and unquoting leaves
      // one.
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace

// A missing folder is accepted here and dealt with later: enable and disable then return a
// message, and is_enabled returns false.
Autostart::Autostart(std::optional<std::filesystem::path> autostart_dir, std::string entry_name,
                     std::string app_name, std::filesystem::path executable)
    : dir_(std::move(autostart_dir)),
      entry_name_(std::move(entry_name)),
      app_name_(std::move(app_name)),
      executable_(std::move(executable)) {}

std::optional<std::filesystem::path> Autostart::user_autostart_dir() {
  if (auto config = AppPaths::config_dir()) return *config / "autostart";
  return std::nullopt;
}

std::string Autostart::entry_text() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + app_name_ + "\n"
         "Comment=Starts " + app_name_ + " at login\n"
         "Exec=" + exec_argument(executable_.native()) + "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

std::optional<std::string> Autostart::enable() const {
  if (!dir_) return "could not determine the user's autostart folder";
  std::error_code error;
  // A folder that already exists is no error, so enable can be called repeatedly.
  std::filesystem::create_directories(*dir_, error);
  if (error) return os_error_text(error);
  if (auto written = write_text_file(*dir_ / entry_name_, entry_text())) return os_error_text(written);
  return std::nullopt;
}

std::optional<std::string> Autostart::disable() const {
  if (!dir_) return "could not determine the user's autostart folder";
  std::error_code error;
  // remove reports an absent file through its return value, not through `error`, so that case
  // passes as success.
  std::filesystem::remove(*dir_ / entry_name_, error);
  if (error) return os_error_text(error);
  return std::nullopt;
}

bool Autostart::is_enabled() const {
  std::error_code error;
  // `error` is there to keep the check from throwing; a path that cannot be examined counts as not
  // enabled. The entry's content is not compared, so one naming another executable still counts.
  return dir_ && std::filesystem::is_regular_file(*dir_ / entry_name_, error);
}

}  // namespace veltraxon_desktop_lib::platform

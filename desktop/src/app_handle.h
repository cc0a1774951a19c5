#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.h"
#include "tray_spec.h"

namespace veltraxon_desktop_lib {

class AppState;
namespace platform {
class AsyncRuntime;
class Autostart;
class ChildLauncher;
}  // namespace platform

// One window of the application. Requests are posted to the event loop, so they may be made from
// any thread; they report nothing.
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
};

// The application as the page commands, the tray and the gateway supervisor reach it: the shared
// state, the background tasks, events to the page, the program's folders, login autostart, the
// windows and the end of the program.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual AppState& state() = 0;
  virtual platform::AsyncRuntime& runtime() = 0;
  // Where the gateway is started from: a child ends with the thread that started it.
  virtual platform::ChildLauncher& launcher() = 0;

  // Sends `event` with `payload` to every window; from any thread; a failure is ignored.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  virtual Result<std::filesystem::path> executable_dir() const = 0;
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;

  virtual platform::Autostart& autostart() = 0;

  // The window with that label, or nothing.
  virtual std::shared_ptr<AppWindow> get_window(std::string_view label) = 0;

  // The application's window icon, which the tray shows too; nothing when none is configured.
  virtual std::optional<tray::Icon> default_window_icon() const = 0;

  // Builds the tray icon; failure: a message.
  virtual std::optional<std::string> create_tray(tray::TraySpec tray_spec) = 0;

  // Ends the program with `code` once the event loop regains control.
  virtual void exit(int code) = 0;
};

}  // namespace veltraxon_desktop_lib

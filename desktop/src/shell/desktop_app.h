#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "app_context.h"
#include "app_handle.h"
#include "command_handler.h"
#include "platform/app_paths.h"
#include "platform/async_runtime.h"
#include "platform/autostart.h"
#include "platform/child_launcher.h"
#include "platform/instance_lock.h"
#include "shell/gobject_ptr.h"
#include "state.h"

namespace veltraxon_desktop_lib::shell {

class MainWindow;
class TrayIcon;

// The running application: a GtkApplication whose D-Bus name keeps it to one instance (a second
// launch only shows and focuses this one's window), the window "main", the tray, the page
// commands and the background tasks. Without a session bus there is neither the name nor the
// tray: a lock file keeps it to one instance (a second launch ends with a message), and the window
// stays up until closing it ends the program.
class DesktopApp : public AppHandle {
 public:
  // `no_session_bus`: why the session bus cannot be reached, when it cannot.
  DesktopApp(AppContext context, commands::Activation activation,
             std::optional<std::string> no_session_bus = std::nullopt);
  ~DesktopApp() override;
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Runs the event loop until the program ends; the exit status.
  int run();

  AppState& state() override { return state_; }
  platform::AsyncRuntime& runtime() override { return runtime_; }
  platform::ChildLauncher& launcher() override { return launcher_; }
  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::optional<std::filesystem::path> app_data_dir() const override { return paths_.app_data_dir(); }
  Result<std::filesystem::path> executable_dir() const override { return paths_.executable_dir(); }
  std::optional<std::filesystem::path> resource_dir() const override { return paths_.resource_dir(); }
  platform::Autostart& autostart() override { return autostart_; }
  std::shared_ptr<AppWindow> get_window(std::string_view label) override;
  std::optional<tray::Icon> default_window_icon() const override { return icon_; }
  std::optional<std::string> create_tray(tray::TraySpec tray_spec) override;
  void exit(int code) override;

 private:
  static void on_startup(GApplication*, gpointer data);
  static void on_activate(GApplication*, gpointer data);
  void fail(const std::string& error);
  // False when another instance runs already (said on standard error).
  bool take_instance_lock();

  AppContext context_;
  platform::AppPaths paths_;
  platform::Autostart autostart_;
  std::optional<tray::Icon> icon_;
  AppState state_;
  CommandHandler commands_;
  GObjectPtr<GtkApplication> application_;
  std::shared_ptr<MainWindow> window_;
  std::unique_ptr<TrayIcon> tray_;
  const std::optional<std::string> no_session_bus_;
  std::optional<platform::InstanceLock> instance_lock_;
  int exit_code_ = 0;
  int activations_ = 0;
  bool started_ = false;
  // Events posted from background threads check this before they touch the window.
  std::shared_ptr<DesktopApp*> alive_;
  // Outlives the tasks (a restart may start the gateway until they end); its end takes every
  // gateway it started along.
  platform::ChildLauncher launcher_;
  // Last: its tasks use everything above, so they end first.
  platform::AsyncRuntime runtime_;
};

}  // namespace veltraxon_desktop_lib::shell

#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <gtk/gtk.h>
#include <nlohmann/json_fwd.hpp>

#include "app_context.h"
#include "app_handle.h"
#include "command_handler.h"
#include "tray_spec.h"

namespace veltraxon_desktop_lib::shell {

// The window "main": a GTK window holding the webview that shows the embedded web user interface.
// The page reaches the program through one script message handler, which admits only the
// program's page commands and only from the program's own origin; events reach the page through a
// small script injected before the page's own. Closing the window hides it: the program lives on
// in the tray. Without a tray (`on_close` given) nothing could bring a hidden window back, so the
// window is never hidden: closing it runs `on_close`, which ends the program.
class MainWindow : public AppWindow {
 public:
  MainWindow(GtkApplication* application, const AppContext& context, const tray::Icon& icon,
             CommandHandler& commands, std::function<void()> on_close = {});
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void show() override;
  void hide() override;
  void set_focus() override;

  // Sends an event to the page; call on the user-interface thread.
  void emit(std::string_view event, const nlohmann::json& payload);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltraxon_desktop_lib::shell

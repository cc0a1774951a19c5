#include "tray.h"

#include <cstdio>

#include "activation/identity.h"
#include "app_handle.h"
#include "sidecar/supervisor.h"
#include "state.h"

namespace veltraxon_desktop_lib::tray {

namespace {

void boot_start(AppHandle& app) {
  const auto dir = app.app_data_dir();
  if (!dir) return;
  const auto work_dir = *dir / "gatewaywork";
  // Also without an identity: such a gateway holds the ports and the relay device all the same.
  sidecar::supervisor::end_leftover_gateways(app, work_dir);
  if (!activation::identity::load(*dir)) return;
  if (auto window = app.get_window("main")) window->hide();
  if (auto error = sidecar::supervisor::spawn(app, work_dir)) {
    std::fprintf(stderr, "veltraxon-desktop: failed to start sidecar on boot: %s\n", error->c_str());
  }
}

}  // namespace

std::optional<std::string> setup(AppHandle& app) {
  TraySpec tray_spec;
  tray_spec.menu = {{"show", "Show Veltraxon Desktop"}, {"quit", "Quit"}};
  auto icon = app.default_window_icon();
  if (!icon) return "the application has no default window icon";
  tray_spec.icon = std::move(*icon);
  tray_spec.tooltip = "Veltraxon Desktop";
  tray_spec.on_menu = [&app](const MenuEvent& event) { handle_menu_event(app, event); };
  if (auto error = app.create_tray(std::move(tray_spec))) return error;

  boot_start(app);
  return std::nullopt;
}

void show_main_window(AppHandle& app) {
  if (auto window = app.get_window("main")) {
    window->show();
    window->set_focus();
  }
}

void handle_menu_event(AppHandle& app, const MenuEvent& event) {
  if (event.id == "show") {
    show_main_window(app);
  } else if (event.id == "quit") {
    // A running activation is called off now, not once the event loop has ended: it could still
    // finish meanwhile and start a gateway behind the Quit.
    app.state().enrolment().close();
    sidecar::supervisor::stop_for_good(app);
    app.exit(0);
  }
}

}  // namespace veltraxon_desktop_lib::tray

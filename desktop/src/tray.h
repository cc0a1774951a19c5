#pragma once

#include <optional>
#include <string>

#include "tray_spec.h"

namespace veltraxon_desktop_lib {
class AppHandle;
}

namespace veltraxon_desktop_lib::tray {

// Creates the tray icon with its menu, then the boot start: a gateway left running in the app
// folder by an earlier run is ended, and with a stored identity the window is hidden and the
// gateway started. Failure (fatal at start-up): the tray could not be built, or the
// program has no window icon.
std::optional<std::string> setup(AppHandle& app);

// Shows the window "main" and gives it the focus; nothing when there is no such window.
void show_main_window(AppHandle& app);

// The tray menu: "show" shows the window, "quit" calls off a running activation, stops the
// gateway for good and ends the program with 0.
void handle_menu_event(AppHandle& app, const MenuEvent& event);

}  // namespace veltraxon_desktop_lib::tray

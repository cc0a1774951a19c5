#include "run.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <optional>
#include <string>

#include "activation/pairing.h"
#include "app_context.h"
#include "shell/desktop_app.h"

namespace veltraxon_desktop_lib {

namespace {

// Why the session's D-Bus bus cannot be reached, or nothing when it can. Without it GTK's
// accessibility bridge would complain in words of its own; the program says it once instead.
std::optional<std::string> session_bus_problem() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    g_object_unref(bus);
    return std::nullopt;
  }
  std::string problem = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  return problem;
}

}  // namespace

int run() {
  const auto no_session_bus = session_bus_problem();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "veltraxon-desktop: error while running the veltraxon-desktop application: cannot open the display\n");
    return 101;
  }
  shell::DesktopApp app(context::inner(), &activation::pairing::activate, no_session_bus);
  return app.run();
}

}  // namespace veltraxon_desktop_lib

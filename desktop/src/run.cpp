#include "run.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "activation/pairing.h"
#include "app_context.h"
#include "shell/desktop_app.h"

namespace veltraxon_desktop_lib {

int run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "veltraxon-desktop: error while running the veltraxon-desktop application: cannot open the display\n");
    return 101;
  }
  shell::DesktopApp app(context::inner(), &activation::pairing::activate);
  return app.run();
}

}  // namespace veltraxon_desktop_lib

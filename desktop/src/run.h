#pragma once

namespace veltraxon_desktop_lib {

// Builds and runs the desktop program; returns its exit status.
int run();

}  // namespace veltraxon_desktop_lib

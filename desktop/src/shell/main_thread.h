#pragma once

#include <functional>

namespace veltraxon_desktop_lib::shell {

// Runs `task` on the thread of the default GLib main context (the user-interface thread) when its
// loop next iterates. Callable from any thread.
void post_to_main_thread(std::function<void()> task);

}  // namespace veltraxon_desktop_lib::shell

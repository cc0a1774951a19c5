/*
 * Queues a function as a one-shot source on the default GLib main context.
 */
#include "shell/main_thread.h"

#include <glib.h>

#include <cstdio>
#include <exception>
#include <memory>

namespace veltraxon_desktop_lib::shell {

namespace {

gboolean run_task(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (const std::exception& e) {
    // An exception must not unwind into GLib's C frames, so it ends here as a message.
    std::fprintf(stderr, "veltraxon-desktop: %s\n", e.what());
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
  const std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
}

}  // namespace

void post_to_main_thread(std::function<void()> task) {
  // The source owns the task; GLib frees it through delete_task.
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  GSource* source = g_idle_source_new();
  // Default priority puts the task ahead of ordinary idle work.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, owned.release(), delete_task);
  g_source_attach(source, g_main_context_default());
  // The context holds its own reference after the attach.
  g_source_unref(source);
}

}  // namespace veltraxon_desktop_lib::shell

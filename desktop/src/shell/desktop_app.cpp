/*
 * Runs the program's life on the GTK main loop. run() enters the loop; GLib then calls on_startup,
 * which takes the instance lock, builds the window and sets up the tray, and on_activate, which
 * brings the window up for a later launch. exit() stores an exit code and posts a quit, and run()
 * returns that code once the loop has ended. Tasks posted to the main thread reach this object
 * through a weak reference to alive_, so one that runs after destruction began does nothing.
 */
#include "shell/desktop_app.h"

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/main_thread.h"
#include "shell/main_window.h"
#include "shell/tray_icon.h"
#include "tray.h"

namespace veltraxon_desktop_lib::shell {

namespace {

std::filesystem::path executable_path() {
  // The error_code overload reports a failed read without throwing; the bare program name then
  // stands in for the path.
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("veltraxon-desktop") : exe;
}

// The window icon, decoded from the PNG built into the program into straight RGBA.
std::optional<tray::Icon> decode_icon(std::span<const unsigned char> png) {
  if (png.empty()) return std::nullopt;
  const auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  // Closing the loader ends the decoding, so the pixbuf is asked for only after both calls
  // succeed.
  if (!loader || !gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    return std::nullopt;
  }
  // The loader keeps ownership of this pixbuf, so it is not released here; gdk_pixbuf_add_alpha
  // returns a new one that is.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return std::nullopt;
  const auto rgba = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  tray::Icon icon;
  icon.width = static_cast<unsigned>(gdk_pixbuf_get_width(rgba.get()));
  icon.height = static_cast<unsigned>(gdk_pixbuf_get_height(rgba.get()));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba.get()));
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  // Rows are copied one by one because the rowstride may be larger than width * 4. The result has
  // no padding: a 32 by 32 icon gives 32 * 32 * 4 = 4096 bytes, the layout MainWindow and the
  // tray's PNG writer count on.
  for (unsigned row = 0; row < icon.height; ++row) {
    const guint8* start = pixels + row * stride;
    icon.rgba.insert(icon.rgba.end(), start, start + icon.width * 4);
  }
  return icon;
}

}  // namespace

// Members are initialized in the order the class declares them, not in the order of this list.
// context_ is declared first because paths_, autostart_, icon_ and application_ read it.
DesktopApp::DesktopApp(AppContext context, commands::Activation activation,
                       std::optional<std::string> no_session_bus)
    : context_(std::move(context)),
      paths_(context_.identifier, context_.package_name),
      autostart_(platform::Autostart::user_autostart_dir(), context_.package_name + ".desktop", context_.product_name,
                 executable_path()),
      icon_(decode_icon(context_.window_icon_png)),
      commands_(*this, std::move(activation)),
      application_(GObjectPtr<GtkApplication>::adopt(
          gtk_application_new(context_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS))),
      no_session_bus_(std::move(no_session_bus)),
      alive_(std::make_shared<DesktopApp*>(this)) {
  g_signal_connect(application_.get(), "startup", G_CALLBACK(&DesktopApp::on_startup), this);
  g_signal_connect(application_.get(), "activate", G_CALLBACK(&DesktopApp::on_activate), this);
}

DesktopApp::~DesktopApp() {
  // The tasks have to end while the members they use still exist. After that, dropping alive_
  // turns main-thread tasks still in the queue into no-ops, and disconnecting keeps the
  // application from calling back with a dead pointer.
  runtime_.shutdown();
  alive_.reset();
  g_signal_handlers_disconnect_by_data(application_.get(), this);
}

int DesktopApp::run() {
  // The program gives no meaning to its arguments, and a second launch hands none on.
  const int status = g_application_run(G_APPLICATION(application_.get()), 0, nullptr);
  // A second launch only activates the running instance and ends with that call's status.
  return started_ ? exit_code_ : status;
}

void DesktopApp::on_startup(GApplication* application, gpointer data) {
  auto* self = static_cast<DesktopApp*>(data);
  // GLib emits startup only in the primary instance, so this flag tells run() whether exit_code_
  // or the status of the remote call counts.
  self->started_ = true;
  if (!self->take_instance_lock()) {
    self->exit_code_ = 1;
    return;  // nothing holds the application: it ends after this start
  }
  // The tray and the boot start run with the window hidden; nothing else keeps the loop alive.
  g_application_hold(application);
  // Errors from here on must go through fail(), since the hold above would otherwise keep the loop
  // running.
  if (!self->icon_) return self->fail("the application has no default window icon");
  // Without a tray, closing the window is the program's Quit.
  std::function<void()> on_close;
  if (self->no_session_bus_) {
    std::fprintf(stderr,
                 "veltraxon-desktop: no D-Bus session bus (%s): running without the tray icon, and closing the "
                 "window ends the program; start it in a desktop session, or with dbus-run-session, for the "
                 "tray\n",
                 self->no_session_bus_->c_str());
    on_close = [self] { tray::handle_menu_event(*self, tray::MenuEvent{"quit"}); };
  }
  self->window_ = std::make_shared<MainWindow>(GTK_APPLICATION(application), self->context_, *self->icon_,
                                               self->commands_, std::move(on_close));
  // The window is built before this call because setup gets this object as its handle, and
  // get_window returns null until window_ is set.
  if (auto error = tray::setup(*self)) self->fail(*error);
}

bool DesktopApp::take_instance_lock() {
  const auto dir = paths_.app_data_dir();
  // With no data directory there is no place for a lock file, and the program starts without one.
  if (!dir) return true;
  const auto path = *dir / "instance.lock";
  auto lock = platform::InstanceLock::acquire(path);
  if (lock.ok()) {
    // The lock moves into a member so that it is held as long as the application object lives, not
    // just until this method returns.
    instance_lock_.emplace(std::move(lock).value());
    return true;
  }
  const auto& not_taken = lock.error();
  // Only a lock held by another instance stops the start. Other failures, such as an unusable
  // path, are reported and the program goes on without the lock.
  if (!not_taken.held_elsewhere) {
    std::fprintf(stderr, "veltraxon-desktop: cannot keep to a single instance: %s: %s\n", path.c_str(),
                 not_taken.error.c_str());
    return true;
  }
  // Holder 4242 gives " (process 4242)"; an unknown holder leaves the text out.
  const std::string holder = not_taken.holder ? " (process " + std::to_string(*not_taken.holder) + ")" : "";
  std::fprintf(stderr, "veltraxon-desktop: Veltraxon Desktop is already running%s; this start ends here%s\n",
               holder.c_str(),
               no_session_bus_ ? " (without a D-Bus session bus it cannot bring that one's window up)" : "");
  return false;
}

void DesktopApp::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<DesktopApp*>(data);
  // The first activation is this instance's own start; each later one is a second launch.
  if (self->activations_++ > 0) tray::show_main_window(*self);
}

// Does not end the program at once: exit() only posts the quit, so the caller runs on and should
// return without further setup.
void DesktopApp::fail(const std::string& error) {
  std::fprintf(stderr, "veltraxon-desktop: error while running the veltraxon-desktop application: %s\n",
               error.c_str());
  exit(101);
}

void DesktopApp::emit(std::string_view event, const nlohmann::json& payload) {
  // The event name is copied into a string because the view may be gone by the time the task runs;
  // the payload is copied too.
  post_to_main_thread([alive = std::weak_ptr<DesktopApp*>(alive_), event = std::string(event), payload] {
    const auto self = alive.lock();
    if (self && (*self)->window_) (*self)->window_->emit(event, payload);
  });
}

std::shared_ptr<AppWindow> DesktopApp::get_window(std::string_view label) {
  if (label != context_.window.label) return nullptr;
  return window_;
}

// Returns the error text, or nothing on success and also when the tray is skipped.
std::optional<std::string> DesktopApp::create_tray(tray::TraySpec tray_spec) {
  // The tray is served over the session bus; without one the program has said so at start.
  if (no_session_bus_) return std::nullopt;
  const char* runtime_dir = g_get_user_runtime_dir();
  auto created = TrayIcon::create(std::move(tray_spec), std::filesystem::path(runtime_dir) / context_.identifier);
  if (!created.ok()) return created.error();
  tray_ = std::move(created).value();
  return std::nullopt;
}

void DesktopApp::exit(int code) {
  // Stored before the quit is posted, so run() finds the code when the loop ends.
  exit_code_ = code;
  post_to_main_thread([alive = std::weak_ptr<DesktopApp*>(alive_)] {
    if (const auto self = alive.lock()) g_application_quit(G_APPLICATION((*self)->application_.get()));
  });
}

}  // namespace veltraxon_desktop_lib::shell

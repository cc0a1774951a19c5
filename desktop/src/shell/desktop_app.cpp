#include "shell/desktop_app.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "shell/main_thread.h"
#include "shell/main_window.h"
#include "shell/tray_icon.h"
#include "tray.h"

namespace veltraxon_desktop_lib::shell {

namespace {

std::filesystem::path executable_path() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("veltraxon-desktop") : exe;
}

// The window icon, decoded from the PNG built into the program into straight RGBA.
std::optional<tray::Icon> decode_icon(std::span<const unsigned char> png) {
  if (png.empty()) return std::nullopt;
  const auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader || !gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    return std::nullopt;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return std::nullopt;
  const auto rgba = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  tray::Icon icon;
  icon.width = static_cast<unsigned>(gdk_pixbuf_get_width(rgba.get()));
  icon.height = static_cast<unsigned>(gdk_pixbuf_get_height(rgba.get()));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba.get()));
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  for (unsigned row = 0; row < icon.height; ++row) {
    const guint8* start = pixels + row * stride;
    icon.rgba.insert(icon.rgba.end(), start, start + icon.width * 4);
  }
  return icon;
}

}  // namespace

DesktopApp::DesktopApp(AppContext context, commands::Activation activation)
    : context_(std::move(context)),
      paths_(context_.identifier, context_.package_name),
      autostart_(platform::Autostart::user_autostart_dir(), context_.package_name + ".desktop", context_.product_name,
                 executable_path()),
      icon_(decode_icon(context_.window_icon_png)),
      commands_(*this, std::move(activation)),
      application_(GObjectPtr<GtkApplication>::adopt(
          gtk_application_new(context_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS))),
      alive_(std::make_shared<DesktopApp*>(this)) {
  g_signal_connect(application_.get(), "startup", G_CALLBACK(&DesktopApp::on_startup), this);
  g_signal_connect(application_.get(), "activate", G_CALLBACK(&DesktopApp::on_activate), this);
}

DesktopApp::~DesktopApp() {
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
  self->started_ = true;
  // The tray and the boot start run with the window hidden; nothing else keeps the loop alive.
  g_application_hold(application);
  if (!self->icon_) return self->fail("the application has no default window icon");
  self->window_ = std::make_shared<MainWindow>(GTK_APPLICATION(application), self->context_, *self->icon_,
                                               self->commands_);
  if (auto error = tray::setup(*self)) self->fail(*error);
}

void DesktopApp::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<DesktopApp*>(data);
  // The first activation is this instance's own start; each later one is a second launch.
  if (self->activations_++ > 0) tray::show_main_window(*self);
}

void DesktopApp::fail(const std::string& error) {
  std::fprintf(stderr, "veltraxon-desktop: error while running the veltraxon-desktop application: %s\n",
               error.c_str());
  exit(101);
}

void DesktopApp::emit(std::string_view event, const nlohmann::json& payload) {
  post_to_main_thread([alive = std::weak_ptr<DesktopApp*>(alive_), event = std::string(event), payload] {
    const auto self = alive.lock();
    if (self && (*self)->window_) (*self)->window_->emit(event, payload);
  });
}

std::shared_ptr<AppWindow> DesktopApp::get_window(std::string_view label) {
  if (label != context_.window.label) return nullptr;
  return window_;
}

std::optional<std::string> DesktopApp::create_tray(tray::TraySpec tray_spec) {
  const char* runtime_dir = g_get_user_runtime_dir();
  auto created = TrayIcon::create(std::move(tray_spec), std::filesystem::path(runtime_dir) / context_.identifier);
  if (!created.ok()) return created.error();
  tray_ = std::move(created).value();
  return std::nullopt;
}

void DesktopApp::exit(int code) {
  exit_code_ = code;
  post_to_main_thread([alive = std::weak_ptr<DesktopApp*>(alive_)] {
    if (const auto self = alive.lock()) g_application_quit(G_APPLICATION((*self)->application_.get()));
  });
}

}  // namespace veltraxon_desktop_lib::shell

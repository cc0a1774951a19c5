/*
 * Puts the program's icon and menu into the desktop's tray. create writes the icon to a file,
 * builds a GTK menu from the spec and hands both to an application indicator; a chosen entry comes
 * back through on_item_activated, which passes its id to the spec's on_menu callback. Failures are
 * returned as text.
 */
#include "shell/tray_icon.h"

#include <libayatana-appindicator/app-indicator.h>

#include <optional>

#include "platform/os_error.h"

namespace veltraxon_desktop_lib::shell {

namespace {

constexpr const char* kIndicatorId = "veltraxon-desktop";
// Given to the indicator without an extension; create writes the file as this name plus ".png"
// into the directory the indicator searches.
constexpr const char* kIconName = "veltraxon-desktop-tray";

std::optional<std::string> write_png(const tray::Icon& icon, const std::filesystem::path& path) {
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  const auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  g_bytes_unref(pixels);
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr)) {
    std::string message = error != nullptr ? error->message : "could not write the tray icon";
    g_clear_error(&error);
    return message;
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(tray::TraySpec tray_spec, const std::filesystem::path& icon_dir) {
  using Created = Result<std::unique_ptr<TrayIcon>>;
  std::error_code error;
  std::filesystem::create_directories(icon_dir, error);
  if (error) return Created::failure(platform::os_error_text(error));
  if (auto failed = write_png(tray_spec.icon, icon_dir / (std::string(kIconName) + ".png"))) {
    return Created::failure(*failed);
  }

  auto tray = std::make_unique<TrayIcon>(std::move(tray_spec));
  // A new GTK widget starts with a floating reference; sinking it yields the owned one that adopt
  // expects.
  tray->menu_ = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  for (const auto& [id, text] : tray->spec_.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(text.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_.get()), widget);
    // Each Item is allocated on its own because the signal keeps its address, which must not move
    // when items_ grows.
    auto item = std::make_unique<Item>(Item{tray.get(), id, widget});
    g_signal_connect(widget, "activate", G_CALLBACK(&TrayIcon::on_item_activated), item.get());
    tray->items_.push_back(std::move(item));
  }
  gtk_widget_show_all(tray->menu_.get());

  AppIndicator* indicator = app_indicator_new_with_path(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        icon_dir.c_str());
  // Returning here destroys the half-built tray, whose destructor copes with an empty indicator_.
  if (indicator == nullptr) return Created::failure("could not create the tray icon");
  tray->indicator_ = GObjectPtr<GObject>::adopt(G_OBJECT(indicator));
  app_indicator_set_title(indicator, tray->spec_.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(tray->menu_.get()));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return Created::success(std::move(tray));
}

TrayIcon::~TrayIcon() {
  // The menu widgets can outlive items_ if something else still holds the menu, so their handlers
  // are cut first.
  for (const auto& item : items_) g_signal_handlers_disconnect_by_data(item->widget, item.get());
  if (indicator_) app_indicator_set_status(APP_INDICATOR(indicator_.get()), APP_INDICATOR_STATUS_PASSIVE);
}

void TrayIcon::on_item_activated(GtkMenuItem*, gpointer data) {
  const auto* item = static_cast<Item*>(data);
  if (item->tray->spec_.on_menu) item->tray->spec_.on_menu(tray::MenuEvent{item->id});
}

}  // namespace veltraxon_desktop_lib::shell

#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "result.h"
#include "shell/gobject_ptr.h"
#include "tray_spec.h"

namespace veltraxon_desktop_lib::shell {

// The tray icon as an application indicator (StatusNotifierItem over D-Bus). The indicator takes
// its image from a file, so the icon is written as PNG into `icon_dir`. It reports menu choices
// only: no clicks on the icon, and it has no tooltip (its title carries the tooltip's text).
class TrayIcon {
 public:
  static Result<std::unique_ptr<TrayIcon>> create(tray::TraySpec tray_spec, const std::filesystem::path& icon_dir);
  explicit TrayIcon(tray::TraySpec tray_spec) : spec_(std::move(tray_spec)) {}
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

 private:
  struct Item {
    TrayIcon* tray;
    std::string id;
    GtkWidget* widget;
  };

  static void on_item_activated(GtkMenuItem*, gpointer data);

  tray::TraySpec spec_;
  GObjectPtr<GtkWidget> menu_;
  GObjectPtr<GObject> indicator_;
  std::vector<std::unique_ptr<Item>> items_;
};

}  // namespace veltraxon_desktop_lib::shell

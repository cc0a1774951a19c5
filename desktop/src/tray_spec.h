#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace veltraxon_desktop_lib::tray {

// An image as straight (not premultiplied) RGBA, 8 bits per channel, rows from the top.
struct Icon {
  std::vector<std::uint8_t> rgba;
  unsigned width = 0;
  unsigned height = 0;
};

// A choice in the tray's menu: the id of the item.
struct MenuEvent {
  std::string id;
};

// What the shell needs to build the tray icon.
struct TraySpec {
  std::string tooltip;
  Icon icon;
  std::vector<std::pair<std::string, std::string>> menu;  // item id, text
  std::function<void(const MenuEvent&)> on_menu;
};

}  // namespace veltraxon_desktop_lib::tray

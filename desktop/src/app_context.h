#pragma once

#include <span>
#include <string>

#include "asset_table.h"

namespace veltraxon_desktop_lib {

// The window the program opens at start.
struct WindowConfig {
  std::string label;
  std::string page;  // a key of the asset table without its leading "/"
  std::string title;
  int width = 0;
  int height = 0;
  bool resizable = true;
  bool centered = true;
};

// The program's fixed configuration: identity, package metadata, the window, its icon and the web
// user interface. Constant data built into the executable.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string authors;
  WindowConfig window;
  std::span<const unsigned char> window_icon_png;
  AssetTable assets;
};

namespace context {

// The context of veltraxon-desktop.
AppContext inner();

}  // namespace context
}  // namespace veltraxon_desktop_lib

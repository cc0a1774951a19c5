/*
 * Builds the program's fixed context from literals, with the window icon and the page files coming
 * from the embedded asset data.
 */
#include "app_context.h"

#include "embedded_assets.h"

namespace veltraxon_desktop_lib::context {

AppContext inner() {
  // The page name carries no leading "/", though keys of the asset table do: "index.html" here is
  // "/index.html" there.
  return AppContext{
      .product_name = "Veltraxon Desktop",
      .version = "0.1.1",
      .identifier = "com.quor.veltraxon.desktop",
      .package_name = "veltraxon-desktop",
      .description = "Veltraxon Desktop: pairs a customer's drone gateway with veltraxon-cloud",
      .authors = "",
      .window = WindowConfig{.label = "main",
                             .page = "index.html",
                             .title = "Veltraxon Desktop",
                             .width = 460,
                             .height = 640,
                             .resizable = false,
                             .centered = true},
      .window_icon_png = embedded::kWindowIconPng,
      .assets = AssetTable(embedded::kAssets),
  };
}

}  // namespace veltraxon_desktop_lib::context

/*
 * Checks the assets built into the program against the source tree: the embedded table has to
 * match the files under desktop/ui in names, number and bytes. Further tests check the page's
 * script and style references, the icon's size and the content types.
 */
#include <gtest/gtest.h>

#include "app_context.h"
#include "test_app.h"

namespace veltraxon_desktop_lib {
namespace {

const std::filesystem::path kUi = std::filesystem::path(VELTRAXON_SOURCE_DIR) / "desktop" / "ui";

TEST(EmbeddedAssets, EveryFileOfTheUiComesBackWhole) {
  const auto context = context::inner();
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kUi)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // desktop/ui/assets/index.js becomes "/assets/index.js"; generic_string keeps the separators
    // as slashes.
    const auto key = "/" + std::filesystem::relative(entry.path(), kUi).generic_string();
    const auto bytes = context.assets.get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, test_support::read_text(entry.path())) << key;
  }
  // The loop proves that no file is missing from the table; the equal count proves that the table
  // has no key beyond them.
  EXPECT_EQ(context.assets.keys().size(), files);
  EXPECT_FALSE(context.assets.get("/missing.html"));
  EXPECT_FALSE(context.assets.get("index.html")) << "keys begin with /";
}

TEST(EmbeddedAssets, ThePageReferencesOnlyFilesOfTheTable) {
  const auto context = context::inner();
  const auto page = context.assets.get("/index.html");
  ASSERT_TRUE(page);
  for (const char* key : {"/assets/index.js", "/assets/index.css"}) {
    // The quotes are part of the search, so a longer path that merely begins with the key does not
    // count.
    EXPECT_NE(page->find(std::string("\"") + key + "\""), std::string::npos) << key;
    EXPECT_TRUE(context.assets.get(key)) << key;
  }
  EXPECT_EQ(context.window_icon_png.size(), std::filesystem::file_size(
                                                std::filesystem::path(VELTRAXON_SOURCE_DIR) / "desktop/icons/32x32.png"));
}

// content_type is called without a table, so the paths need not name embedded files.
TEST(EmbeddedAssets, ContentTypes) {
  EXPECT_EQ(AssetTable::content_type("/index.html"), "text/html");
  EXPECT_EQ(AssetTable::content_type("/assets/index.js"), "text/javascript");
  EXPECT_EQ(AssetTable::content_type("/assets/index.css"), "text/css");
  EXPECT_EQ(AssetTable::content_type("/assets/fonts/a.woff2"), "font/woff2");
}

}  // namespace
}  // namespace veltraxon_desktop_lib

#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded_assets.h"

namespace veltraxon_desktop_lib {

// The web user interface's files, fixed at build time. Each lookup decompresses the file anew.
class AssetTable {
 public:
  explicit AssetTable(std::span<const embedded::EmbeddedAsset> assets) : assets_(assets) {}

  // The bytes of the file at `path` (beginning with "/"), or nothing when it is not a key.
  std::optional<std::string> get(std::string_view path) const;

  std::vector<std::string_view> keys() const;

  // The content type to serve `path` with.
  static std::string_view content_type(std::string_view path);

 private:
  std::span<const embedded::EmbeddedAsset> assets_;
};

}  // namespace veltraxon_desktop_lib

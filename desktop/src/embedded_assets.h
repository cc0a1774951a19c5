#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace veltraxon_desktop_lib::embedded {

// One file of the web user interface as built into the program: its path in the page's origin
// and its bytes as one Brotli stream.
struct EmbeddedAsset {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

// Defined by the source that the build generates from desktop/ui and desktop/icons.
extern const std::span<const EmbeddedAsset> kAssets;
extern const std::span<const unsigned char> kWindowIconPng;

}  // namespace veltraxon_desktop_lib::embedded

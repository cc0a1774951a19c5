/*
 * Looks up embedded files by exact path and unpacks the match from Brotli on each request, keeping
 * no unpacked copy. A path that is not in the table and a stream that does not decode both come
 * back as nothing. The content type depends on the path's ending alone, so it needs no lookup.
 */
#include "asset_table.h"

#include <brotli/decode.h>

#include <memory>

namespace veltraxon_desktop_lib {

namespace {

std::optional<std::string> decompress(const unsigned char* data, std::size_t size) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  std::size_t available_in = size;
  const uint8_t* next_in = data;
  for (;;) {
    char buffer[65536];
    std::size_t available_out = sizeof buffer;
    auto* next_out = reinterpret_cast<uint8_t*>(buffer);
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out is what the decoder left unused: with 60000 left of 65536, 5536 bytes are
    // appended.
    out.append(buffer, sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // Since all input was handed over at once, a request for more means a truncated stream, which
    // fails like a corrupt one.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a shorter text, and substr
  // would then throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> AssetTable::get(std::string_view path) const {
  for (const auto& asset : assets_) {
    if (asset.path == path) return decompress(asset.data, asset.size);
  }
  return std::nullopt;
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> keys;
  for (const auto& asset : assets_) keys.push_back(asset.path);
  return keys;
}

std::string_view AssetTable::content_type(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".woff2")) return "font/woff2";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace veltraxon_desktop_lib

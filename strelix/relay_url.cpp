/*
 * Builds the WebSocket URL a device connects with, its id and token percent-encoded in the query.
 */
#include "strelix/relay_url.h"

namespace strelix {

// Works byte by byte: "a b" gives "a%20b", and a two-byte UTF-8 character gives two escapes.
std::string PercentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // Where char is signed, a byte above 0x7F would otherwise give a negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

std::string BuildConnectionUrl(std::string_view relay_url, std::string_view device_id,
                               std::string_view device_token) {
  std::string url(relay_url);
  if (url.starts_with("http://")) {
    url.replace(0, 7, "ws://");
  } else if (url.starts_with("https://")) {
    url.replace(0, 8, "wss://");
  }
  // A relay URL that already has a query is extended with '&'.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "device_id=" + PercentEncode(device_id) + "&token=" + PercentEncode(device_token);
  return url;
}

}  // namespace strelix

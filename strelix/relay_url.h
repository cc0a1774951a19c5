#pragma once

#include <string>
#include <string_view>

namespace strelix {

// RFC 3986 percent-encoding of a query value: letters, digits and "-._~" stay,
// every other byte becomes "%" and two uppercase hex digits.
std::string PercentEncode(std::string_view value);

// The websocket URL for a device: http:// and https:// become ws:// and wss://,
// then "?" (or "&" when the URL has a "?" already), device_id and token.
std::string BuildConnectionUrl(std::string_view relay_url, std::string_view device_id,
                               std::string_view device_token);

}  // namespace strelix

/*
 * Parses a connection URL into a UDP or serial Endpoint, or into the ConnectionResult that says
 * why it was refused. parse_connection_url splits off the scheme and hands the rest to parse_udp
 * or parse_serial, which share parse_number for the port and baud rate. Nothing is opened or
 * resolved here.
 */
#include "connection_url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace veltraxon::mav::detail {
namespace {

// The order does not matter to the linear search. The size must match the list: a larger one would
// add zeros and make 0 a standard rate.
constexpr std::array<std::uint32_t, 23> kStandardBauds{
    1200,   2400,   4800,    9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,  576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000, 300,     600};

// Succeeds only if the whole text is a number that fits T: "57600x", a leading space or an
// overflow fails.
template <typename T>
bool parse_number(std::string_view text, T& out)
{
    if (text.empty()) {
        return false;
    }
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end;
}

std::variant<Endpoint, ConnectionResult> parse_udp(std::string_view rest, bool empty_host_allowed)
{
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return ConnectionResult::ConnectionUrlInvalid;
    }
    std::string_view host = rest.substr(0, colon);
    std::uint32_t port = 0;
    if (!parse_number(rest.substr(colon + 1), port) || port == 0 || port > 65535) {
        return ConnectionResult::ConnectionUrlInvalid;
    }
    if (host.empty()) {
        if (!empty_host_allowed) {
            return ConnectionResult::ConnectionUrlInvalid;
        }
        // Listening on every interface would take anyone on the network as a vehicle.
        host = "127.0.0.1";
    }
    if (host.find_first_of(" /\\[]") != std::string_view::npos) {
        return ConnectionResult::ConnectionUrlInvalid;
    }
    return Endpoint{UdpEndpoint{std::string(host), static_cast<std::uint16_t>(port)}};
}

// "/dev/ttyACM0" gets 57600 baud and "/dev/ttyACM0:115200" its own rate. A suffix of "abc" makes
// the URL invalid, but 12345, a number outside the list, gives BaudrateUnknown.
std::variant<Endpoint, ConnectionResult> parse_serial(std::string_view rest)
{
    std::string_view path = rest;
    std::uint32_t baud = 57600;
    const auto colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
        path = rest.substr(0, colon);
        if (!parse_number(rest.substr(colon + 1), baud)) {
            return ConnectionResult::ConnectionUrlInvalid;
        }
        if (!is_standard_baud(baud)) {
            return ConnectionResult::BaudrateUnknown;
        }
    }
    if (path.empty()) {
        return ConnectionResult::ConnectionUrlInvalid;
    }
    return Endpoint{SerialEndpoint{std::string(path), baud}};
}

}  // namespace

bool is_standard_baud(std::uint32_t baud)
{
    return std::find(kStandardBauds.begin(), kStandardBauds.end(), baud) != kStandardBauds.end();
}

// Schemes are compared exactly, so "UDP" in capitals is refused.
std::variant<Endpoint, ConnectionResult> parse_connection_url(const std::string& url)
{
    const std::string_view text(url);
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) {
        return ConnectionResult::ConnectionUrlInvalid;
    }
    const std::string_view scheme = text.substr(0, sep);
    const std::string_view rest = text.substr(sep + 3);
    if (scheme == "udp") {
        return parse_udp(rest, true);
    }
    if (scheme == "udpin") {
        return parse_udp(rest, false);
    }
    if (scheme == "serial") {
        return parse_serial(rest);
    }
    return ConnectionResult::ConnectionUrlInvalid;
}

}  // namespace veltraxon::mav::detail

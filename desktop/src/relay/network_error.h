#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace veltraxon_desktop_lib::strelix {

// A network failure as the relay client reports it: "IO error: {}" for the operating system's
// errors (with their number), "TLS error: {}" for TLS, "WebSocket protocol error: {}" for the
// websocket layer, and the library's own text otherwise.
std::string network_error_text(const boost::system::error_code& error);

}  // namespace veltraxon_desktop_lib::strelix

/*
 * Chooses the prefix of an error text by the error's category, because the same number means
 * different things in different categories.
 */
#include "relay/network_error.h"

#include "boost_quiet/beast_ssl.h"
#include "platform/os_error.h"
#include "relay/asio.h"

namespace veltraxon_desktop_lib::strelix {

std::string network_error_text(const boost::system::error_code& error) {
  const boost::system::error_category& category = error.category();
  if (category == boost::system::system_category() || category == boost::system::generic_category()) {
    return "IO error: " + platform::os_error_text(error.value());
  }
  // These values are not operating system error numbers, so the category's own message is used.
  if (category == asio::error::get_netdb_category() || category == asio::error::get_addrinfo_category() ||
      category == asio::error::get_misc_category()) {
    return "IO error: " + error.message();
  }
  if (category == asio::error::get_ssl_category() || category == asio::ssl::error::get_stream_category()) {
    return "TLS error: " + error.message();
  }
  // The error codes are made only to reach their categories, against which the given error is
  // compared.
  if (category == boost::beast::websocket::make_error_code(boost::beast::websocket::error::closed).category() ||
      category == boost::beast::http::make_error_code(boost::beast::http::error::end_of_stream).category()) {
    return "WebSocket protocol error: " + error.message();
  }
  return error.message();
}

}  // namespace veltraxon_desktop_lib::strelix

#pragma once

#include <string>

#include "boost_quiet/asio_ssl.h"
#include "relay/asio.h"

// TLS for the relay connection and the device registration, through OpenSSL: the server's
// certificate must verify against the system's trusted roots and name the host connected to, and
// the host name travels as SNI.
namespace veltraxon_desktop_lib::strelix::tls {

asio::ssl::context client_context();

// SNI (for a host name) and the certificate check for `host`: a name, or an IP address, with or
// without the brackets of an IPv6 literal.
void expect_host(SSL* connection, const std::string& host);

// Why a TLS handshake failed, with the certificate check's verdict when that was the cause.
std::string handshake_failure(const boost::system::error_code& error, SSL* connection);

}  // namespace veltraxon_desktop_lib::strelix::tls

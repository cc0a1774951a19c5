/*
 * Sets up OpenSSL for client connections in two stages: a context with the trust roots and
 * protocol floor, then the expected server identity on each connection. The identity must be set
 * before the handshake, which is when it is checked.
 */
#include "relay/tls.h"

#include <openssl/x509v3.h>

namespace veltraxon_desktop_lib::strelix::tls {

asio::ssl::context client_context() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_default_verify_paths();
  context.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  return context;
}

void expect_host(SSL* connection, const std::string& host) {
  std::string name = host;
  // "[::1]" becomes "::1", the form the address parser takes.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  X509_VERIFY_PARAM* const verify = SSL_get0_param(connection);
  boost::system::error_code not_an_address;
  boost::asio::ip::make_address(name, not_an_address);
  if (!not_an_address) {
    // An address is matched against the certificate's IP entries, and no SNI is sent because SNI
    // carries only host names.
    X509_VERIFY_PARAM_set1_ip_asc(verify, name.c_str());
    return;
  }
  // The macro form of this call casts away const in a C style; the control call is the same.
  SSL_ctrl(connection, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(name.c_str()));
  // Refuses wildcards inside a label, such as "f*.example.com".
  X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  X509_VERIFY_PARAM_set1_host(verify, name.c_str(), 0);
}

std::string handshake_failure(const boost::system::error_code& error, SSL* connection) {
  std::string text = error.message();
  const long verdict = SSL_get_verify_result(connection);
  if (verdict != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verdict)) + ")";
  return text;
}

}  // namespace veltraxon_desktop_lib::strelix::tls

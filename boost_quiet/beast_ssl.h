#pragma once

// Boost.Beast's HTTP and websocket over TLS as well (OpenSSL, which users then link). Its inline
// code trips GCC's -Wnull-dereference (Boost 1.81), silenced for these includes only.
#include "boost_quiet/asio_ssl.h"
#include "boost_quiet/beast.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop

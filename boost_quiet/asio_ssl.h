#pragma once

// Boost.Asio's TLS over OpenSSL (which users then link), with Asio itself. Its inline code trips
// GCC's -Wnull-dereference (Boost 1.81), silenced for these includes only.
#include "boost_quiet/asio.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/error.hpp>
#pragma GCC diagnostic pop

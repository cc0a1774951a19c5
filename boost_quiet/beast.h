#pragma once

// Boost.Beast's HTTP and websocket over TCP, with the Asio they build on. Its inline code trips
// GCC's -Wnull-dereference (Boost 1.81), silenced for these includes only.
#include "boost_quiet/asio.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/error.hpp>
#pragma GCC diagnostic pop

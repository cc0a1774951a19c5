#pragma once

#include "boost_quiet/asio.h"

namespace veltraxon_desktop_lib::strelix {

namespace asio = boost::asio;

// Every coroutine of the relay client runs on its one I/O thread.
template <class T>
using Task = asio::awaitable<T>;

}  // namespace veltraxon_desktop_lib::strelix

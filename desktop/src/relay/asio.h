#pragma once

// Asio and Beast trip GCC's -Wnull-dereference inside their own inline code (Boost 1.81).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#pragma GCC diagnostic pop

// GCC 12 pairs the coroutine frame's sized operator delete with the wrong operator new when it
// inlines Asio's awaitable frames, and warns about code that is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace veltraxon_desktop_lib::strelix {

namespace asio = boost::asio;

// Every coroutine of the relay client runs on its one I/O thread.
template <class T>
using Task = asio::awaitable<T>;

}  // namespace veltraxon_desktop_lib::strelix

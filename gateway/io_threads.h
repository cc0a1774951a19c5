#pragma once

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "boost_quiet/asio.h"

namespace veltraxon::gateway {

// The few named threads that run one I/O context, as `top -H` shows them: "<name>" alone, or
// "<name>-1", "<name>-2" ... when there are more. Each runs the context until it runs out of work or
// is stopped; a handler that throws is logged as "<what>: unexpected exception: <text>" and the
// thread runs the context again, so that one connection's or one ward's failure cannot take the
// threads that serve all the others. The owner starts and joins them, one call at a time.
class IoThreads {
 public:
  IoThreads() = default;
  // Joins the threads.
  ~IoThreads() { join(); }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // Starts `count` threads (at least one) that run `context`; nothing while they run already.
  void start(boost::asio::io_context& context, std::size_t count, const std::string& name, const std::string& what);
  // Waits for them to end: once the context has run out of work or was stopped.
  void join() { threads_.clear(); }

  bool running() const { return !threads_.empty(); }
  std::size_t count() const { return threads_.size(); }

 private:
  std::vector<std::jthread> threads_;
};

}  // namespace veltraxon::gateway

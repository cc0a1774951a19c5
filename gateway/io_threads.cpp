/*
 * Starts a group of threads that all run one io_context, and puts a thread back into it after a
 * handler throws.
 */
#include "io_threads.h"

#include <algorithm>
#include <exception>

#include <spdlog/spdlog.h>

#include "common/thread_name.h"
#include "log_text.h"

namespace veltraxon::gateway {
namespace {

void run_until_done(boost::asio::io_context& context, const std::string& what) {
  for (;;) {
    try {
      // An exception leaves run without stopping the context, so it can be entered again without
      // restart.
      context.run();
      return;
    } catch (const std::exception& error) {
      spdlog::error("{}: unexpected exception: {}", what, log_text(error.what()));
    } catch (...) {
      spdlog::error("{}: unexpected exception", what);
    }
  }
}

}  // namespace

void IoThreads::start(boost::asio::io_context& context, std::size_t count, const std::string& name,
                      const std::string& what) {
  if (running()) {
    return;
  }
  count = std::max<std::size_t>(count, 1);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string thread_name = count == 1 ? name : name + "-" + std::to_string(i + 1);
    // The context is captured by reference and must outlive the threads; the strings are copied.
    threads_.emplace_back([&context, what, thread_name = std::move(thread_name)] {
      name_this_thread(thread_name);
      run_until_done(context, what);
    });
  }
}

}  // namespace veltraxon::gateway

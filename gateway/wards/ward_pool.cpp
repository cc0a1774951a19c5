#include "ward_pool.h"

#include <algorithm>
#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "common/thread_name.h"

namespace veltraxon::gateway {

std::size_t WardPool::default_thread_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

WardPool::WardPool(std::size_t threads)
    : io_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(io_)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] { run(i); });
  }
}

WardPool::~WardPool() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    thread.join();
  }
}

WardPool::Strand WardPool::make_strand() { return boost::asio::make_strand(io_); }

void WardPool::run(std::size_t index) {
  name_this_thread("ward-pool-" + std::to_string(index));
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& error) {
      // One ward's failure must not take the threads of every other ward with it.
      spdlog::error("ward work failed: {}", error.what());
    } catch (...) {
      spdlog::error("ward work failed");
    }
  }
}

}  // namespace veltraxon::gateway

#include "ward_pool.h"

#include <algorithm>
#include <thread>

namespace veltraxon::gateway {

std::size_t WardPool::default_thread_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

WardPool::WardPool(std::size_t threads)
    : io_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(io_)) {
  // One ward's failure must not take the threads of every other ward with it: IoThreads logs it
  // and runs on.
  threads_.start(io_, threads, "ward-pool", "ward work");
}

WardPool::~WardPool() {
  work_.reset();
  io_.stop();
  threads_.join();
}

WardPool::Strand WardPool::make_strand() { return boost::asio::make_strand(io_); }

}  // namespace veltraxon::gateway

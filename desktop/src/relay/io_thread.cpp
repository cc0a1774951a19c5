#include "relay/io_thread.h"

namespace veltraxon_desktop_lib::strelix {

std::pair<std::shared_ptr<IoThread>, IoThread::Lease> IoThread::start() {
  std::shared_ptr<IoThread> io(new IoThread());
  Lease lease = asio::make_work_guard(io->io_);
  io->thread_ = std::jthread([io] {
    io->thread_id_.store(std::this_thread::get_id());
    for (;;) {
      try {
        io->io_.run();
        break;
      } catch (...) {
        // A handler's failure ends that handler only; the client's tasks catch their own.
      }
    }
    const std::lock_guard lock(io->finished_mutex_);
    io->finished_ = true;
    io->finished_changed_.notify_all();
  });
  return {std::move(io), std::move(lease)};
}

bool IoThread::wait_finished(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(finished_mutex_);
  return finished_changed_.wait_until(lock, deadline, [this] { return finished_; });
}

IoThread::~IoThread() {
  if (on_this_thread()) {
    thread_.detach();  // the thread is ending: it dropped its own last reference
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace veltraxon_desktop_lib::strelix

/*
 * Keeps the one gateway child and its status behind separate locks, for the supervisor, the pumps
 * and the page. Each accepted start gets a rising number; a pump hands its number back when its
 * child ends and learns whether it still speaks for the latest start.
 */
#include "state.h"

namespace veltraxon_desktop_lib {

std::uint64_t AppState::store_child(platform::ChildHandle child) {
  const std::lock_guard lock(child_mutex_);
  // stop() sets the flag before it takes the child under this lock: a start racing a stop is
  // either taken by the stop or refused here.
  if (stopping()) {
    [[maybe_unused]] const auto ignored = child.kill();
    return 0;
  }
  if (child_) {
    [[maybe_unused]] const auto ignored = child_->kill();
  }
  child_.emplace(std::move(child));
  // Counting begins at 1, which leaves 0 free to mean a refused start.
  child_start_ = ++latest_start_;
  return child_start_;
}

// If start 2 has replaced start 1, release_child(1) leaves the newer handle alone and returns
// false. After a kill has emptied the slot, the latest start still gets true, so its pump reports
// the exit.
bool AppState::release_child(std::uint64_t start) {
  const std::lock_guard lock(child_mutex_);
  if (child_ && child_start_ == start) child_.reset();
  return start == latest_start_;
}

bool AppState::is_latest_start(std::uint64_t start) const {
  const std::lock_guard lock(child_mutex_);
  return start == latest_start_;
}

void AppState::kill_child() {
  const std::lock_guard lock(child_mutex_);
  if (!child_) return;
  [[maybe_unused]] const auto ignored = child_->kill();
  child_.reset();
}

std::optional<platform::ChildHandle> AppState::take_killed_child() {
  const std::lock_guard lock(child_mutex_);
  if (!child_) return std::nullopt;
  [[maybe_unused]] const auto ignored = child_->kill();
  std::optional<platform::ChildHandle> taken = std::move(child_);
  // Moving from an optional leaves it engaged with a moved-from handle; without the reset,
  // has_child would stay true.
  child_.reset();
  return taken;
}

bool AppState::has_child() const {
  const std::lock_guard lock(child_mutex_);
  return child_.has_value();
}

AppState::ConnectionStatus AppState::status() const {
  const std::lock_guard lock(status_mutex_);
  return status_;
}

void AppState::store_status(ConnectionStatus status) {
  const std::lock_guard lock(status_mutex_);
  status_ = status;
}

}  // namespace veltraxon_desktop_lib

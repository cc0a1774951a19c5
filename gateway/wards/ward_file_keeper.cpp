#include "ward_file_keeper.h"

#include <chrono>
#include <utility>

namespace veltraxon::gateway {

namespace {

// How long a change made while the ward file is being read waits for the read to end.
constexpr std::chrono::seconds kFileReadWait{10};
constexpr const char* kNotSaved = "failed to save the ward file: ";

}  // namespace

WardFileKeeper::WardFileKeeper(std::filesystem::path path) : file_(std::move(path)) {}

WardFile::Contents WardFileKeeper::read() const { return file_.read(); }

void WardFileKeeper::restored(const WardFile::Contents& contents, bool left_out,
                              const std::function<std::vector<WardConfig>()>& registered) {
  {
    // The changes waiting for the read are written after this, in the file as it is written here.
    const Turn turn(turn_mutex_);
    {
      const std::lock_guard lock(state_mutex_);
      read_ = true;
      found_ = contents.state != WardFile::Contents::State::Absent;
    }
    if (left_out) {
      // What was left out stays in the kept copy.
      file_.keep_aside();
      file_.write(registered());
    }
  }
  read_changed_.notify_all();
}

bool WardFileKeeper::first_start() const {
  const std::lock_guard lock(state_mutex_);
  return read_ && !found_;
}

std::optional<WardFileKeeper::Turn> WardFileKeeper::take_turn() {
  {
    std::unique_lock lock(state_mutex_);
    if (!read_changed_.wait_for(lock, kFileReadWait, [this] { return read_; })) {
      return std::nullopt;
    }
  }
  return Turn(turn_mutex_);
}

std::optional<std::string> WardFileKeeper::write([[maybe_unused]] const Turn& turn,
                                                 const std::vector<WardConfig>& wards) const {
  if (auto error = file_.write(wards)) {
    return kNotSaved + *error;
  }
  return std::nullopt;
}

}  // namespace veltraxon::gateway

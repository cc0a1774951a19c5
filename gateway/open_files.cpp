#include "open_files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace veltraxon::gateway {

namespace {

std::uint64_t as_count(rlim_t limit) {
  return limit == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit);
}

}  // namespace

std::uint64_t raise_open_file_limit() {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    spdlog::warn("cannot read the open-file limit: {}", std::generic_category().message(errno));
    return 0;
  }
  const rlim_t before = limits.rlim_cur;
  if (limits.rlim_cur != limits.rlim_max) {
    rlimit raised = limits;
    raised.rlim_cur = limits.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limits = raised;
    } else {
      // An unlimited hard limit is not a number the kernel takes for the soft one.
      spdlog::warn("cannot raise the open-file limit from {} to the hard limit {}: {}",
                   as_count(before), as_count(limits.rlim_max),
                   std::generic_category().message(errno));
    }
  }
  if (limits.rlim_cur != before) {
    spdlog::info("open-file limit {} (raised from {} to the hard limit)", as_count(limits.rlim_cur),
                 as_count(before));
  } else {
    spdlog::info("open-file limit {} (hard limit {})", as_count(limits.rlim_cur),
                 as_count(limits.rlim_max));
  }
  return as_count(limits.rlim_cur);
}

std::uint64_t open_file_limit() {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    return 0;
  }
  return as_count(limits.rlim_cur);
}

std::string too_many_open_files() {
  return fmt::format("too many open files (limit {})", open_file_limit());
}

std::string too_many_open_files_http_answer() {
  const std::string body = too_many_open_files() + "\n";
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
}

std::uint64_t descriptor_reserve(std::uint64_t limit) {
  return std::clamp<std::uint64_t>(limit / 8, 16, 1024);
}

namespace {

// The descriptors in use by the count asked for; empty when they cannot be counted (no
// descriptor left to look with).
std::optional<std::uint64_t> descriptors_in_use(DescriptorCount count) {
  if (count == DescriptorCount::kEveryOpen) {
    std::error_code error;
    std::uint64_t open = 0;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
         !error && entry != end; entry.increment(error)) {
      ++open;
    }
    if (!error) {
      return open > 0 ? open - 1 : 0;  // less the directory's own descriptor
    }
    // No /proc, or no descriptor to read it with: the lowest free number says what it can.
  }
  // The kernel hands out the lowest free number: every descriptor below it is in use.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest_free < 0) {
    return std::nullopt;
  }
  ::close(lowest_free);
  return static_cast<std::uint64_t>(lowest_free);
}

}  // namespace

std::optional<std::string> descriptors_exhausted_for_a_ward(DescriptorCount count) {
  const std::uint64_t limit = open_file_limit();
  const auto in_use = descriptors_in_use(count);
  if (!in_use || *in_use + descriptor_reserve(limit) >= limit) {
    return too_many_open_files();
  }
  return std::nullopt;
}

bool takes_saving_reserve(int descriptor) {
  const std::uint64_t limit = open_file_limit();
  return descriptor >= 0 && limit > kSavingDescriptors &&
         static_cast<std::uint64_t>(descriptor) >= limit - kSavingDescriptors;
}

namespace {

void answer_and_close(int connection, std::string_view answer) {
  if (!answer.empty()) {
    // Into an empty socket buffer: a short answer goes whole or not at all, and never waits.
    [[maybe_unused]] const auto sent =
        ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // What the client has sent already is read away, so that the close ends the connection in
  // order instead of resetting it (and the answer with it); a request is far below this bound.
  char discard[4096];
  for (int reads = 0; reads < 16 && ::recv(connection, discard, sizeof discard, MSG_DONTWAIT) > 0;
       ++reads) {
  }
  ::close(connection);
}

}  // namespace

void turn_away_accepted(int connection, OutOfDescriptorsWarning& warning, std::string_view answer) {
  warning.refused();
  if (connection >= 0) {
    answer_and_close(connection, answer);
  }
}

bool is_out_of_descriptors(int error_number) {
  return error_number == EMFILE || error_number == ENFILE;
}

bool is_out_of_descriptors(const std::error_code& error) {
  return (error.category() == std::system_category() ||
          error.category() == std::generic_category()) &&
         is_out_of_descriptors(error.value());
}

OutOfDescriptorsWarning::OutOfDescriptorsWarning(std::string what) : what_(std::move(what)) {}

void OutOfDescriptorsWarning::refused(Clock::time_point now) {
  std::uint64_t refusals = 0;
  {
    const std::lock_guard lock(mutex_);
    ++unreported_;
    if (warned_ && now - last_warning_ < kInterval) {
      return;
    }
    warned_ = true;
    last_warning_ = now;
    refusals = std::exchange(unreported_, 0);
  }
  if (refusals == 1) {
    spdlog::warn("{}: {}", what_, too_many_open_files());
  } else {
    spdlog::warn("{}: {} ({} refusals since the last warning)", what_, too_many_open_files(),
                 refusals);
  }
}

SpareDescriptor::SpareDescriptor() { reserve_locked(); }

SpareDescriptor::~SpareDescriptor() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

void SpareDescriptor::reserve_locked() {
  descriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool SpareDescriptor::turn_away(int listening_socket, std::string_view answer) {
  const std::lock_guard lock(mutex_);
  pollfd waiting{listening_socket, POLLIN, 0};
  if (::poll(&waiting, 1, 0) <= 0 || (waiting.revents & POLLIN) == 0) {
    return false;
  }
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
  const int connection = ::accept4(listening_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (connection >= 0) {
    answer_and_close(connection, answer);
  }
  reserve_locked();
  return connection >= 0;
}

}  // namespace veltraxon::gateway

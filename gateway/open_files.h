#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace veltraxon::gateway {

class OutOfDescriptorsWarning;

// Every ward, tracker and client holds descriptors, and a stock shell's soft limit (1024) stops the
// gateway long before the hard limit would. What runs out anyway is refused at once, with a text
// that says so, instead of failing whatever opens the next descriptor.

// At start-up, before anything is opened: raises the soft open-file limit to the hard limit and
// logs the limit the process runs with. Returns that limit.
std::uint64_t raise_open_file_limit();

// The soft open-file limit in force now.
std::uint64_t open_file_limit();

// "too many open files (limit N)", with the limit now: the text of a refusal for lack of
// descriptors.
std::string too_many_open_files();

// The same as a complete HTTP answer (503, closing), for an HTTP listener's turn_away: a browser,
// a websocket client or a position source then shows the reason instead of a bare reset.
std::string too_many_open_files_http_answer();

// The descriptors that wards leave free for clients, trackers, Herald requests and the gateway's
// own files (the ward file, the databases), so that a gateway full of wards still serves and still
// saves: an eighth of the limit, at least 16 and at most 1024.
std::uint64_t descriptor_reserve(std::uint64_t limit);

// How descriptors_exhausted_for_a_ward counts the descriptors in use.
enum class DescriptorCount {
  // Every number below the lowest free one is in use: one open and close, exact until a
  // descriptor below the highest in use is closed (a removed ward, a client gone), after which it
  // counts too few. For the many checks of a restore, whose wards open their links in turn.
  kBelowLowestFree,
  // Every entry of /proc/self/fd: exact whatever was closed, at a cost that grows with the
  // descriptors held. For a client's new ward, which must not be stored unless its link can open.
  kEveryOpen,
};

// Right before a new ward opens its link: the refusal text (too_many_open_files()) when every
// descriptor below the reserve is taken, nothing otherwise. It sees only descriptors already open:
// wards accepted but whose links open later must be opened (or counted) before the next check, or
// a burst of them overruns the reserve.
std::optional<std::string> descriptors_exhausted_for_a_ward(
    DescriptorCount count = DescriptorCount::kBelowLowestFree);

// The last descriptors below the limit, which the gateway's own files need: saving the ward file
// takes two at once (its temporary copy, then its folder), a database's journal one more. Clients
// and trackers are turned away before they take these (takes_saving_reserve).
inline constexpr std::uint64_t kSavingDescriptors = 8;

// Right after a listener accepted a connection on `descriptor`: true when the connection holds one
// of the last kSavingDescriptors below the limit. The kernel hands out the lowest free number, so
// the number says that every descriptor below it is taken; clients and trackers turned away there
// never hold the top ones, and neither do wards (whose reserve is larger), so a save finds them.
bool takes_saving_reserve(int descriptor);

// Turns away a connection just accepted (takes_saving_reserve): counts the refusal in `warning`,
// sends `answer` (if any, best effort, without waiting) and closes the descriptor, which the
// caller hands over.
void turn_away_accepted(int connection, OutOfDescriptorsWarning& warning, std::string_view answer = {});

// Both for a listener's freshly accepted socket (an Asio one): true when it was turned away.
template <typename Socket>
bool turned_away_from_saving_reserve(Socket& socket, OutOfDescriptorsWarning& warning,
                                     std::string_view answer = {}) {
  if (!takes_saving_reserve(socket.native_handle())) {
    return false;
  }
  int connection = -1;
  try {
    connection = socket.release();
  } catch (...) {
    // Still the socket's, which closes it.
  }
  turn_away_accepted(connection, warning, answer);
  return true;
}

// EMFILE (this process has no descriptor left) or ENFILE (the system has none).
bool is_out_of_descriptors(int error_number);
// The same for an error code of the system or generic category (Boost's convert to these).
bool is_out_of_descriptors(const std::error_code& error);

// The warning of one refuser (a listener, the ward registry) for refusals caused by running out of
// descriptors: at most one line a minute, counting the refusals it stood for, so that a burst of
// refused connections cannot flood the log. Thread-safe.
class OutOfDescriptorsWarning {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kInterval{1};

  // `what` says what was refused, e.g. "websocket server refused a connection".
  explicit OutOfDescriptorsWarning(std::string what);

  // One refusal: logs "<what>: too many open files (limit N)" unless a line went out less than a
  // minute ago; the next line then names how many refusals it stands for.
  void refused(Clock::time_point now = Clock::now());

 private:
  const std::string what_;
  std::mutex mutex_;
  bool warned_ = false;
  Clock::time_point last_warning_;
  std::uint64_t unreported_ = 0;
};

// One descriptor held in reserve for a listener. When an accept fails for lack of descriptors the
// connection stays in the listen queue, wakes the listener again and again, and its client waits
// for nothing; turn_away frees the reserve, takes that connection, sends it `answer` (if any, best
// effort, without waiting) and closes it, then takes the reserve again. Thread-safe.
class SpareDescriptor {
 public:
  SpareDescriptor();
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // False when no connection was waiting or none could be taken; never blocks.
  bool turn_away(int listening_socket, std::string_view answer = {});

 private:
  void reserve_locked();

  std::mutex mutex_;
  int descriptor_ = -1;
};

}  // namespace veltraxon::gateway

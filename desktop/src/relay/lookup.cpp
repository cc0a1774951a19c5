/*
 * Turns the system's blocking name lookup into a wait that can be cut short. A detached thread
 * calls getaddrinfo and puts its answer into a shared Pending, while the caller waits there for
 * the answer, the deadline or a stop request. Both sides hold the Pending by shared_ptr, so
 * whichever leaves last frees it.
 */
#include "relay/lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "boost_quiet/asio.h"

namespace veltraxon_desktop_lib::strelix {
namespace {

// The resolver's error as Asio's own resolver reports it, so that the texts stay the same.
boost::system::error_code translate(int status, int saved_errno) {
  namespace error = asio::error;
  switch (status) {
    case EAI_AGAIN:
      return error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return error::invalid_argument;
    case EAI_FAIL:
      return error::no_recovery;
    case EAI_FAMILY:
      return error::address_family_not_supported;
    case EAI_MEMORY:
      return error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA:
      return error::host_not_found;
    case EAI_SERVICE:
      return error::service_not_found;
    case EAI_SOCKTYPE:
      return error::socket_type_not_supported;
    default:
      // Here the status alone does not name the cause; for EAI_SYSTEM the real reason is in errno.
      return {saved_errno, boost::system::system_category()};
  }
}

using Answer = std::variant<Endpoints, LookupFailure>;

Answer resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address once per type, which would give
  // duplicates.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // errno is read straight after the call, before other library calls can change it.
  if (status != 0) return LookupFailure{LookupFailure::Kind::kFailed, translate(status, errno)};
  Endpoints endpoints;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint endpoint;
    // Checked before the raw copy, so an oversized address cannot write past the endpoint's
    // storage.
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

// What the lookup thread and the waiter share; the thread keeps it alive when the waiter leaves.
struct Pending {
  // Guards answer, which the thread writes and the waiter reads.
  std::mutex mutex;
  // The _any variant is needed for the wait that takes a stop token.
  std::condition_variable_any done;
  std::optional<Answer> answer;
};

}  // namespace

std::variant<Endpoints, LookupFailure> lookup(const std::string& host, std::uint16_t port,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::stop_token stop) {
  if (stop.stop_requested()) return LookupFailure{LookupFailure::Kind::kStopped, {}};
  auto pending = std::make_shared<Pending>();
  try {
    // host and port are captured by copy, since the caller's string may be gone while the detached
    // thread still runs.
    std::thread([pending, host, port] {
      // Resolves before taking the mutex; holding it meanwhile would keep the waiter from waking
      // at its deadline.
      Answer answer = resolve(host, port);
      const std::lock_guard lock(pending->mutex);
      pending->answer = std::move(answer);
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    // Starting a thread can itself fail, for example when the system's limit is reached; that is
    // reported as a failed lookup.
    return LookupFailure{LookupFailure::Kind::kFailed, {error.code().value(), boost::system::system_category()}};
  }
  std::unique_lock lock(pending->mutex);
  // Returns the predicate's last result, so an answer that is present when the deadline passes or
  // a stop arrives still wins.
  if (pending->done.wait_until(lock, stop, deadline, [&] { return pending->answer.has_value(); })) {
    return std::move(*pending->answer);
  }
  // Separates the two ways of waiting in vain; when both apply, the stop is reported.
  if (stop.stop_requested()) return LookupFailure{LookupFailure::Kind::kStopped, {}};
  return LookupFailure{LookupFailure::Kind::kTimedOut, {}};
}

}  // namespace veltraxon_desktop_lib::strelix

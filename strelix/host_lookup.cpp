/*
 * Resolves a host name on a detached thread and hands the answer to a callback at most once. Start
 * gives the thread and the caller shared ownership of one HostLookup; the thread ends in Answer,
 * the caller may call Abandon, and the mutex decides which comes first. A resolver's standard
 * exception becomes an answer with error text.
 */
#include "strelix/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "common/thread_name.h"

namespace strelix {

LookupAnswer ResolveWithSystem(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // EAI_SYSTEM means the reason is in errno, which is read before another call can change it.
  if (status != 0) return {{}, status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status)};
  LookupAnswer answer;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    boost::asio::ip::tcp::endpoint endpoint;
    // Bounds the copy below: an address longer than the endpoint's storage is skipped.
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    answer.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (answer.endpoints.empty()) answer.error = "no IPv4 or IPv6 address";
  return answer;
}

std::shared_ptr<HostLookup> HostLookup::Start(HostResolver resolve, std::string host, std::string port,
                                              Deliver deliver) {
  auto lookup = std::make_shared<HostLookup>(std::move(deliver));
  try {
    // Detached: nothing waits for it. It holds the look-up, which outlives whoever abandoned it.
    std::thread([lookup, resolve = std::move(resolve), host = std::move(host), port = std::move(port)] {
      veltraxon::name_this_thread("strelix-lookup");
      LookupAnswer answer;
      try {
        answer = resolve(host, port);
      } catch (const std::exception& error) {
        answer = {{}, error.what()};
      }
      lookup->Answer(std::move(answer));
    }).detach();
  } catch (const std::system_error& error) {
    lookup->Answer({{}, std::string("cannot start the look-up: ") + error.what()});
  }
  return lookup;
}

void HostLookup::Answer(LookupAnswer answer) {
  // Held while deliver runs, which makes Abandon wait for a running callback. The callback must
  // therefore not call Abandon on this look-up, as the mutex is not recursive.
  const std::lock_guard lock(mutex_);
  if (!deliver_) return;
  const Deliver deliver = std::exchange(deliver_, nullptr);
  try {
    deliver(std::move(answer));
  } catch (...) {
    // Nobody is left to tell; the connection attempt ends by its deadline.
  }
}

void HostLookup::Abandon() {
  const std::lock_guard lock(mutex_);
  deliver_ = nullptr;
}

}  // namespace strelix

#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "boost_quiet/asio.h"

namespace strelix {

// What a name look-up found: the addresses, or why there are none.
struct LookupAnswer {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  std::string error;  // empty when endpoints holds at least one address
};

// Looks a host and port up, blocking.
using HostResolver = std::function<LookupAnswer(const std::string& host, const std::string& port)>;

// The system's resolver (getaddrinfo), for TCP over IPv4 and IPv6.
LookupAnswer ResolveWithSystem(const std::string& host, const std::string& port);

// One name look-up on a thread of its own. The system's resolver cannot be interrupted, and one
// whose name server does not answer holds it for many seconds; so a look-up that is no longer
// wanted (its connection attempt was stopped or ran out of time) is abandoned: its thread
// finishes on its own and the answer goes nowhere, while the caller goes on at once.
class HostLookup {
 public:
  using Deliver = std::function<void(LookupAnswer)>;

  // Starts looking `host` up with `resolve`; `deliver` gets the answer on the look-up's thread
  // unless the look-up is abandoned first. When no thread can be started, `deliver` gets that
  // error at once, on the caller's thread.
  static std::shared_ptr<HostLookup> Start(HostResolver resolve, std::string host, std::string port,
                                           Deliver deliver);

  explicit HostLookup(Deliver deliver) : deliver_(std::move(deliver)) {}

  // From its return on, `deliver` is neither called nor running.
  void Abandon();

 private:
  void Answer(LookupAnswer answer);

  std::mutex mutex_;
  Deliver deliver_;
};

}  // namespace strelix

#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "relay/asio.h"

namespace veltraxon_desktop_lib::strelix {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// Why a lookup gave no address.
struct LookupFailure {
  enum class Kind {
    kFailed,    // the resolver's answer; `error` says why
    kTimedOut,  // the deadline came first
    kStopped,   // the stop token was triggered first
  };
  Kind kind = Kind::kFailed;
  boost::system::error_code error;
};

// The addresses of `host` (a name or an address, IPv6 without brackets) at `port`, in the order
// the system's resolver gives them. The resolver runs on a thread of its own, so that the wait
// ends at `deadline` or on `stop` even when the system's lookup does not: that thread is then
// left to finish alone, holding nothing of the caller's.
std::variant<Endpoints, LookupFailure> lookup(const std::string& host, std::uint16_t port,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::stop_token stop);

}  // namespace veltraxon_desktop_lib::strelix

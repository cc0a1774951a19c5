/*
 * Judges a new connection against a list of the held ones and changes nothing itself: the
 * address's share is checked first, then the total, and the caller carries out any replacement.
 */
#include "websocket_admission.h"

#include <fmt/format.h>

namespace veltraxon::gateway {

namespace {

std::optional<std::size_t> oldest_in_handshake(std::span<const WebsocketAdmission::Held> held) {
  // The list runs oldest first, so the first match is the oldest.
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].in_handshake) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

WebsocketAdmission::Decision WebsocketAdmission::admit(std::span<const Held> held,
                                                       const boost::asio::ip::address& address) const {
  Decision decision;
  if (limit_per_address_ && !address.is_loopback()) {
    const auto same_address = [&address](const Held& other) { return other.address == address; };
    std::size_t from_address = 0;
    for (const Held& other : held) {
      from_address += same_address(other) ? 1 : 0;
    }
    // `held` excludes the newcomer: with 15 from its address it becomes the 16th, with 16 it is
    // refused.
    if (from_address >= kMaxPerAddress) {
      decision.refusal = fmt::format("it holds {} connections already (at most {} per address)",
                                     from_address, kMaxPerAddress);
      decision.status = 429;
      return decision;
    }
  }
  if (held.size() >= kMaxConnections) {
    // At 128 held, a handshake at index 5 gives `replaces` = 5; with none, the answer is 503.
    decision.replaces = oldest_in_handshake(held);
    decision.admit = decision.replaces.has_value();
    if (!decision.admit) {
      decision.refusal = fmt::format("{} connections are open", held.size());
      decision.status = 503;
    }
    return decision;
  }
  decision.admit = true;
  return decision;
}

}  // namespace veltraxon::gateway

#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "boost_quiet/asio.h"

namespace veltraxon::gateway {

// Who gets the websocket server's places. At most kMaxConnections connections are held at once.
// A new connection takes the place of the oldest one still in its handshake when there is no
// free place, so that connections which never complete their upgrade cannot keep clients out.
// When the server may be reached from other machines, one remote address holds at most
// kMaxPerAddress places (loopback addresses, which every local client shares, excepted); a new
// connection from an address at that share is refused (429), whatever its other connections are
// doing, rather than upgraded and then cut.
class WebsocketAdmission {
 public:
  // Matches what the gateway's clients ever need while bounding the threads and sockets held.
  static constexpr std::size_t kMaxConnections = 128;
  // An eighth of the places: eight addresses are needed to take them all.
  static constexpr std::size_t kMaxPerAddress = 16;

  // A connection holding a place.
  struct Held {
    boost::asio::ip::address address;
    bool in_handshake = false;
  };

  struct Decision {
    bool admit = false;
    // Admitted in place of this connection (an index into the held ones), whose handshake is to
    // be given up.
    std::optional<std::size_t> replaces;
    // Why a refused connection was refused, for the log, and the HTTP status it is answered with.
    std::string refusal;
    unsigned status = 0;
  };

  explicit WebsocketAdmission(bool limit_per_address) : limit_per_address_(limit_per_address) {}

  // `held`: the connections holding a place, oldest first.
  Decision admit(std::span<const Held> held, const boost::asio::ip::address& address) const;

 private:
  bool limit_per_address_;
};

}  // namespace veltraxon::gateway

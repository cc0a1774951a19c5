#pragma once

#include <memory>
#include <optional>
#include <string>

#include "relay/asio.h"
#include "relay/errors.h"
#include "relay/url.h"

namespace veltraxon_desktop_lib::strelix {

// One message read from a websocket, or the end of its stream.
struct Incoming {
  enum class Kind {
    kText,
    kBinary,
    kClosed,  // the peer's close message: the stream ends
    kFailed,  // reading failed; `data` holds the websocket client's description
  };
  Kind kind = Kind::kFailed;
  std::string data;
};

// An open websocket of the relay client. One read and one write may be under way at the same
// time; both run on the client's I/O thread.
class WebsocketConnection {
 public:
  virtual ~WebsocketConnection() = default;
  virtual Task<Incoming> read() = 0;
  // Sends one message and waits until it has been written; the description of a failure.
  virtual Task<std::optional<std::string>> write(bool text, std::string data) = 0;
  // Closes the socket at once, without a closing handshake; pending reads and writes fail.
  virtual void shut() noexcept = 0;

 protected:
  WebsocketConnection() = default;
  WebsocketConnection(const WebsocketConnection&) = default;
  WebsocketConnection& operator=(const WebsocketConnection&) = default;
};

// Resolves the host, tries each address in turn, sets up TLS for wss (system roots, host name,
// SNI) and completes the opening handshake for the URL's path and query, with only the headers the
// handshake needs. No time limit applies. kConnection with the websocket client's description on
// failure; the description never holds the request's query (it carries the device token).
Task<errors::Outcome<std::unique_ptr<WebsocketConnection>>> open_websocket(const Url& url);

}  // namespace veltraxon_desktop_lib::strelix

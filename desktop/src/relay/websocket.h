#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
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
  // Ends the connection politely: sends the websocket close message and closes the socket once
  // the relay has answered it, or after one second at the latest. A pending read then ends.
  virtual void close() noexcept = 0;

 protected:
  WebsocketConnection() = default;
  WebsocketConnection(const WebsocketConnection&) = default;
  WebsocketConnection& operator=(const WebsocketConnection&) = default;
};

// Shuts `connection` from the client's thread when `stop` is triggered, for as long as this object
// lives (on the client's thread). `triggered` tells whether it did.
class ShutOnStop {
 public:
  ShutOnStop(const asio::any_io_executor& executor, std::stop_token stop, WebsocketConnection& connection);
  ~ShutOnStop();
  ShutOnStop(const ShutOnStop&) = delete;
  ShutOnStop& operator=(const ShutOnStop&) = delete;
  bool triggered() const noexcept { return state_->triggered; }

 private:
  struct State {
    WebsocketConnection* connection = nullptr;
    bool triggered = false;
  };
  std::shared_ptr<State> state_;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// How long opening a connection may take, and how it is called off.
struct OpeningLimit {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;
};

// Resolves the host, tries each address in turn, sets up TLS for wss (system roots, host name,
// SNI) and completes the opening handshake for the URL's path and query, with only the headers the
// handshake needs. All of it must be done by the limit's deadline (kTimeout otherwise); its stop
// token ends it early (kClosed). kConnection with the websocket client's description on failure;
// the description never holds the request's query (it carries the device token).
Task<Result<std::unique_ptr<WebsocketConnection>, errors::Error>> open_websocket(const Url& url, OpeningLimit limit);

}  // namespace veltraxon_desktop_lib::strelix

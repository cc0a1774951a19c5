#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "strelix/host_lookup.h"
#include "strelix/relay_socket.h"

namespace strelix {

// The relay connection on Boost.Beast: ws:// or wss:// (certificate checked
// against the system's roots and the host name, with SNI), a 10 s limit on the
// opening handshake, pings at the configured interval, reconnection with
// doubling waits (see RelaySocket), and one I/O thread that reads, writes,
// keeps the WakeAt alarm and reports events. The relay's name is looked up on a
// thread of its own (see HostLookup), so that Stop never waits for a resolver.
//
// Outgoing frames go through one FIFO that the I/O thread drains, so they reach
// the socket in the order they were queued; the queue is bounded and emptied
// when a connection ends. A failure before a connection opens is reported as
// kError, the end of an open connection as kClose.
class WebSocket final : public RelaySocket {
 public:
  explicit WebSocket(SocketSettings settings, HostResolver resolve = ResolveWithSystem);
  ~WebSocket() override;

  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  void Start(EventHandler handler) override;
  void Stop(std::uint16_t code, const std::string& reason) override;
  bool SendText(std::string text) override;
  bool SendBinary(noise::Bytes frame) override;
  bool SendBuiltBinary(std::size_t size, const FrameBuilder& build) override;
  bool OnReceiveThread() const override;
  void MarkWelcomed() override;
  void EndConnection(const std::string& reason) override;
  void WakeAt(std::chrono::steady_clock::time_point when) override;

 private:
  class Core;

  SocketSettings settings_;
  HostResolver resolve_;
  // Shared with the I/O thread, which keeps it alive until it ends; so the
  // socket may be dropped from its own thread.
  std::shared_ptr<Core> core_;
  std::jthread thread_;
};

}  // namespace strelix

#pragma once

#include <chrono>
#include <cstddef>

#include <httplib.h>

namespace veltraxon::gateway {

// How long and how much one HTTP connection may take from the listener. The HTTP library bounds
// each single read only, so a peer that trickles a byte at a time could otherwise hold a worker for
// ever; here the whole request has a deadline and an idle keep-alive connection is closed.
struct HttpConnectionLimits {
  // From the first byte of a request to the last byte of its body.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(10)};
  // Between two requests on a kept-alive connection.
  std::chrono::milliseconds keep_alive_idle{std::chrono::seconds(5)};
  // For writing one response.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(5)};
  std::size_t max_requests_per_connection = 100'000;
  // Bytes of one request as they arrive (request line, headers, body with its chunk framing); keeps
  // the library's line and header buffers bounded as well as the body.
  std::size_t max_request_bytes = 4 * 1024 * 1024;
  // How long a connection closed after a refusal still takes (and drops) what its peer sends, so
  // that the peer reads the answer instead of a reset.
  std::chrono::milliseconds linger{std::chrono::seconds(2)};
  // How often a wait looks whether the server is stopping.
  std::chrono::milliseconds stop_check_interval{100};
};

// An httplib::Server that serves each connection under HttpConnectionLimits. Route handlers of a
// worker thread can ask for the connection to be closed after their response.
class DeadlineHttpServer final : public httplib::Server {
 public:
  explicit DeadlineHttpServer(HttpConnectionLimits limits);

  // From a route handler: the connection ends once this response is written. For a request whose
  // body was not read to its end, so that its remaining bytes are never taken for a next request.
  static void close_after_response();
  // From a route handler: true when the request has run past its deadline.
  static bool request_expired();

  // After binding: the library listens with a backlog of 5, which drops the connections of a burst
  // of clients (each then waits seconds for its SYN to be sent again).
  void raise_listen_backlog();
  // Closes a socket that was bound but never listened on (the library's stop closes only the
  // socket of a running listen).
  void close_unserved_listener();

 private:
  bool process_and_close_socket(socket_t sock) override;

  const HttpConnectionLimits limits_;
};

}  // namespace veltraxon::gateway

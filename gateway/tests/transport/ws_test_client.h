#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "boost_quiet/beast.h"

namespace veltraxon::gateway::test_rig {

struct WsTestClientOptions {
  std::string target = "/";
  std::string origin;       // sent as the Origin header when not empty
  bool read = true;
  int receive_buffer = 0;   // SO_RCVBUF before connecting, when not 0
};

// A websocket client for tests, on its own I/O thread: connects to 127.0.0.1, keeps every frame it
// receives, and records how the connection closed. With `read` off it never reads, like a client
// that has stopped consuming.
class WsTestClient {
 public:
  using Bytes = std::vector<std::uint8_t>;

  using Options = WsTestClientOptions;

  struct HandshakeRefused : std::runtime_error {
    explicit HandshakeRefused(unsigned http_status)
        : std::runtime_error("websocket upgrade refused with HTTP " + std::to_string(http_status)),
          status(http_status) {}
    unsigned status;
  };

  struct Frame {
    bool binary;
    Bytes bytes;
  };

  // Connects and completes the websocket handshake; throws when it is refused.
  explicit WsTestClient(std::uint16_t port, Options options = Options())
      : options_(std::move(options)), ws_(io_), work_(boost::asio::make_work_guard(io_)) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    auto& socket = ws_.next_layer().socket();
    socket.open(asio::ip::tcp::v4());
    if (options_.receive_buffer > 0) {
      socket.set_option(asio::socket_base::receive_buffer_size(options_.receive_buffer));
    }
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(websocket::stream_base::decorator([origin = options_.origin](auto& request) {
      if (!origin.empty()) {
        request.set(boost::beast::http::field::origin, origin);
      }
    }));
    websocket::response_type response;
    boost::beast::error_code error;
    ws_.handshake(response, "127.0.0.1:" + std::to_string(port), options_.target, error);
    if (error) {
      throw HandshakeRefused(response.result_int());
    }
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        const std::lock_guard lock(mutex_);
        ++pongs_;
      }
    });
    thread_ = std::jthread([this] { io_.run(); });
    if (options_.read) {
      asio::post(io_, [this] { read_next(); });
    }
  }

  ~WsTestClient() {
    boost::asio::post(io_, [this] {
      boost::beast::error_code ignored;
      ws_.next_layer().socket().close(ignored);
    });
    work_.reset();
    thread_.join();
  }

  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // The HTTP status of a refused upgrade, 0 when it was not refused.
  static unsigned refused_status(std::uint16_t port, Options options) {
    try {
      WsTestClient client(port, std::move(options));
    } catch (const HandshakeRefused& refused) {
      return refused.status;
    }
    return 0;
  }

  void send_binary(const Bytes& bytes) { write(true, std::string(bytes.begin(), bytes.end())); }
  void send_text(const std::string& text) { write(false, text); }

  // Sends a ping and returns at once; pongs() counts the answers.
  void ping() {
    boost::asio::post(io_, [this] { ws_.async_ping({}, [](boost::beast::error_code) {}); });
  }
  std::size_t pongs() const {
    const std::lock_guard lock(mutex_);
    return pongs_;
  }

  // Starts the closing handshake with 1000 and returns at once.
  void close() {
    boost::asio::post(io_, [this] {
      ws_.async_close(boost::beast::websocket::close_code::normal, [](boost::beast::error_code) {});
    });
  }

  std::vector<Frame> frames() const {
    const std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t frame_count() const {
    const std::lock_guard lock(mutex_);
    return frames_.size();
  }
  // Set once the connection is over: the peer's close code, or 0 when it ended without one.
  std::optional<std::uint16_t> closed_with() const {
    const std::lock_guard lock(mutex_);
    return closed_with_;
  }

 private:
  void write(bool binary, std::string payload) {
    std::promise<boost::beast::error_code> done;
    auto result = done.get_future();
    boost::asio::post(io_, [this, binary, &payload, &done] {
      ws_.binary(binary);
      ws_.async_write(boost::asio::buffer(payload),
                      [&done](boost::beast::error_code error, std::size_t) { done.set_value(error); });
    });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      throw std::runtime_error("websocket test client: write did not complete");
    }
    if (const auto error = result.get()) {
      throw std::runtime_error("websocket test client: write failed: " + error.message());
    }
  }

  void read_next() {
    ws_.async_read(buffer_, [this](boost::beast::error_code error, std::size_t) {
      const std::lock_guard lock(mutex_);
      if (error) {
        closed_with_ = static_cast<std::uint16_t>(ws_.reason().code);
        return;
      }
      const auto data = buffer_.data();
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      frames_.push_back({ws_.got_binary(), Bytes(bytes, bytes + data.size())});
      buffer_.clear();
      boost::asio::post(io_, [this] { read_next(); });
    });
  }

  Options options_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::beast::flat_buffer buffer_;
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
  std::optional<std::uint16_t> closed_with_;
  std::size_t pongs_ = 0;
  std::jthread thread_;
};

}  // namespace veltraxon::gateway::test_rig

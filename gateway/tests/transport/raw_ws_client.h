#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "boost_quiet/asio.h"

namespace veltraxon::gateway::test_rig {

// A websocket client at the level of bytes on the wire, for checking what a websocket library on
// the client side would hide: the exact sequence of frames the server wrote, and what follows its
// close frame. Blocking, with a receive timeout of 10 s per read.
class RawWsClient {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Frame {
    std::uint8_t first_byte = 0;  // FIN, RSV bits and opcode
    bool masked = false;
    Bytes payload;
    std::uint8_t opcode() const { return first_byte & 0x0f; }
  };

  // Connects (with SO_RCVBUF set to `receive_buffer` first, unless 0) and completes the upgrade;
  // throws when it is not answered with 101.
  explicit RawWsClient(std::uint16_t port, int receive_buffer = 0) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (receive_buffer > 0) {
      socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    }
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const timeval timeout{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    boost::asio::write(socket_, boost::asio::buffer(request));
    std::size_t end = std::string::npos;
    while ((end = std::string(buffer_.begin(), buffer_.end()).find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) {
        throw std::runtime_error("raw websocket client: no upgrade response");
      }
    }
    const std::string response(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
    if (!response.starts_with("HTTP/1.1 101")) {
      throw std::runtime_error("raw websocket client: upgrade refused: " + response);
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end + 4));
  }

  // The next frame; nothing once the server has ended the connection (or after 10 s of silence).
  std::optional<Frame> next_frame() {
    for (;;) {
      if (auto frame = parse()) {
        return frame;
      }
      if (ended_ || !receive()) {
        return std::nullopt;
      }
    }
  }

  // True once the server has shut its side down, rather than gone silent.
  bool ended() const { return ended_; }

  // Sends a close frame with `code`, masked as a client must.
  void send_close(std::uint16_t code) {
    const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
    const std::array<std::uint8_t, 2> body{static_cast<std::uint8_t>(code >> 8),
                                           static_cast<std::uint8_t>(code)};
    Bytes frame{0x88, 0x80 | 2, mask[0], mask[1], mask[2], mask[3]};
    for (std::size_t i = 0; i < body.size(); ++i) {
      frame.push_back(body[i] ^ mask[i % 4]);
    }
    boost::asio::write(socket_, boost::asio::buffer(frame));
  }

 private:
  bool receive() {
    std::array<std::uint8_t, 64 * 1024> chunk{};
    const ssize_t got = ::recv(socket_.native_handle(), chunk.data(), chunk.size(), 0);
    if (got <= 0) {
      if (got == 0) {
        ended_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);  // as a client does once the server has ended the connection
      }
      return false;
    }
    if (parsed_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(parsed_));
      parsed_ = 0;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + got);
    return true;
  }

  std::optional<Frame> parse() {
    const std::size_t available = buffer_.size() - parsed_;
    const std::uint8_t* const bytes = buffer_.data() + parsed_;
    if (available < 2) {
      return std::nullopt;
    }
    Frame frame;
    frame.first_byte = bytes[0];
    frame.masked = (bytes[1] & 0x80) != 0;
    std::uint64_t length = bytes[1] & 0x7f;
    std::size_t at = 2;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (available < at + extra) {
      return std::nullopt;
    }
    if (extra > 0) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) {
        length = (length << 8) | bytes[at + i];
      }
      at += extra;
    }
    if (frame.masked) {
      at += 4;  // a server must not mask; the caller checks `masked`
    }
    if (available < at + length) {
      return std::nullopt;
    }
    frame.payload.assign(bytes + at, bytes + at + length);
    parsed_ += at + length;
    if (parsed_ == buffer_.size()) {
      buffer_.clear();
      parsed_ = 0;
    }
    return frame;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  Bytes buffer_;
  std::size_t parsed_ = 0;  // bytes of buffer_ already returned as frames
  bool ended_ = false;
};

}  // namespace veltraxon::gateway::test_rig

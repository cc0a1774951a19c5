#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "boost_quiet/beast.h"

namespace veltraxon::gateway {

// The byte stream under a session's websocket layer. Reads pass straight through to the TCP stream.
// Writes pass through too until a writer is attached; from then on the websocket layer's own
// writes (the frames it sends by itself: pong, close) are handed to that writer, which puts them on
// the wire in order with the frames it writes directly, so that the two never interleave.
class WebsocketByteStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  // The completion handler of one of the websocket layer's writes, kept until the bytes are out.
  // Invoke it on the stream's executor, the one every operation of the websocket layer runs on.
  class WriteHandler {
   public:
    template <typename Handler>
      requires(!std::same_as<std::decay_t<Handler>, WriteHandler>)
    explicit WriteHandler(Handler handler)
        : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    void operator()(boost::beast::error_code error, std::size_t written) && {
      const std::unique_ptr<Base> impl = std::move(impl_);
      impl->complete(error, written);
    }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void complete(boost::beast::error_code error, std::size_t written) = 0;
    };
    template <typename Handler>
    struct Impl final : Base {
      explicit Impl(Handler h) : handler(std::move(h)) {}
      void complete(boost::beast::error_code error, std::size_t written) override {
        std::move(handler)(error, written);
      }
      Handler handler;
    };
    std::unique_ptr<Base> impl_;
  };

  // The only writer of the socket once attached. Called on the stream's executor.
  class Writer {
   public:
    // Writes `bytes` after everything queued so far; `handler` gets the outcome once they are
    // written or cannot be any more. Never calls `handler` before returning.
    virtual void write_control(std::vector<std::uint8_t> bytes, WriteHandler handler) = 0;

   protected:
    Writer() = default;
    Writer(const Writer&) = default;
    Writer& operator=(const Writer&) = default;
    ~Writer() = default;
  };

  explicit WebsocketByteStream(boost::asio::ip::tcp::socket socket) : next_(std::move(socket)) {}

  // From here on the websocket layer's writes go to `writer`, which must outlive this stream.
  void attach(Writer& writer) { writer_ = &writer; }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  boost::beast::tcp_stream& next_layer() noexcept { return next_; }
  const boost::beast::tcp_stream& next_layer() const noexcept { return next_; }

  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return next_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& data) {
          if (writer_ == nullptr) {
            next_.async_write_some(data, std::move(handler));
            return;
          }
          // Always the whole buffer: a frame of the websocket layer is never split by others.
          std::vector<std::uint8_t> bytes(boost::asio::buffer_size(data));
          boost::asio::buffer_copy(boost::asio::buffer(bytes), data);
          writer_->write_control(std::move(bytes), WriteHandler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  boost::beast::tcp_stream next_;
  Writer* writer_ = nullptr;
};

// The websocket layer ends a connection through these: the TCP stream's own teardown. Every byte it
// wrote has reached the socket by then, since its writes complete only once written.
inline void teardown(boost::beast::role_type role, WebsocketByteStream& stream,
                     boost::beast::error_code& error) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), error);
}

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, WebsocketByteStream& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace veltraxon::gateway

#include "herald_http_connection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltraxon::gateway {
namespace {

using Clock = std::chrono::steady_clock;

void address_text(const sockaddr_storage& address, std::string& ip, int& port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
    port = ntohs(v6.sin6_port);
  }
  ip = text.data();
}

// One connection's byte stream. Every wait is cut into short slices so that a stopping server is
// noticed, and ends at the request's deadline; past the deadline or the byte budget every read
// fails, which ends the request and the connection.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int socket, const std::atomic<socket_t>& listener, const HttpConnectionLimits& limits)
      : socket_(socket), listener_(listener), limits_(limits) {}

  // Waits up to the keep-alive idle limit for the first byte of a next request.
  bool wait_for_request() {
    if (begin_ < end_) {
      return true;  // pipelined: already here
    }
    return wait(POLLIN, Clock::now() + limits_.keep_alive_idle) == Wait::Ready;
  }

  void begin_request() {
    deadline_ = Clock::now() + limits_.request_deadline;
    request_bytes_ = end_ - begin_;
  }

  // After a refusal whose request was not read to its end: the answer is out, so the write side is
  // closed, and what the peer still sends is read and dropped for a short while. Closing at once
  // would reset the connection, and a peer still sending its body might then lose the answer.
  void discard_until_closed() {
    ::shutdown(socket_, SHUT_WR);
    const auto until = Clock::now() + limits_.linger;
    std::array<char, 16 * 1024> discarded{};
    while (wait(POLLIN, until) == Wait::Ready) {
      const ssize_t received = ::recv(socket_, discarded.data(), discarded.size(), MSG_DONTWAIT);
      if (received == 0 || (received < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return;
      }
    }
  }

  bool expired() const { return expired_; }
  bool close_requested() const { return close_requested_; }
  void request_close() { close_requested_ = true; }

  bool is_readable() const override {
    return begin_ < end_ || wait(POLLIN, deadline_) == Wait::Ready;
  }

  bool is_writable() const override {
    return wait(POLLOUT, Clock::now() + limits_.write_timeout) == Wait::Ready;
  }

  ssize_t read(char* destination, size_t size) override {
    if (begin_ == end_) {
      if (!fill()) {
        return -1;
      }
      if (begin_ == end_) {
        return 0;  // the peer closed its side
      }
    }
    const std::size_t count = std::min(size, end_ - begin_);
    std::memcpy(destination, buffer_.data() + begin_, count);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* source, size_t size) override {
    std::size_t written = 0;
    while (written < size) {
      if (!is_writable()) {
        return -1;
      }
      const ssize_t sent =
          ::send(socket_, source + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
          continue;
        }
        return -1;
      }
      written += static_cast<std::size_t>(sent);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_text(address, ip, port);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_text(address, ip, port);
    }
  }

  socket_t socket() const override { return socket_; }

 private:
  enum class Wait { Ready, TimedOut, Failed };

  Wait wait(short events, Clock::time_point until) const {
    for (;;) {
      if (listener_.load() == INVALID_SOCKET) {
        return Wait::Failed;  // the server is stopping
      }
      const auto now = Clock::now();
      if (now >= until) {
        return Wait::TimedOut;
      }
      const auto slice = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                                      std::chrono::milliseconds(1),
                                  limits_.stop_check_interval);
      pollfd entry{socket_, events, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(slice.count()));
      if (ready > 0) {
        return (entry.revents & (events | POLLHUP)) != 0 ? Wait::Ready : Wait::Failed;
      }
      if (ready < 0 && errno != EINTR) {
        return Wait::Failed;
      }
    }
  }

  // Reads what has arrived into the buffer; false on a failure, the deadline or the byte budget.
  // An empty buffer afterwards means the peer closed its side.
  bool fill() {
    if (expired_ || request_bytes_ > limits_.max_request_bytes) {
      return false;
    }
    for (;;) {
      const Wait ready = wait(POLLIN, deadline_);
      if (ready == Wait::TimedOut) {
        expired_ = true;
      }
      if (ready != Wait::Ready) {
        return false;
      }
      const ssize_t received = ::recv(socket_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (received < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
          continue;
        }
        return false;
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(received);
      request_bytes_ += end_;
      return request_bytes_ <= limits_.max_request_bytes;
    }
  }

  const int socket_;
  const std::atomic<socket_t>& listener_;
  const HttpConnectionLimits& limits_;
  std::array<char, 16 * 1024> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Clock::time_point deadline_ = Clock::now();
  std::size_t request_bytes_ = 0;
  bool expired_ = false;
  bool close_requested_ = false;
};

// The stream of the connection this worker thread serves, for the route handlers it calls.
thread_local DeadlineStream* served_stream = nullptr;

class ServedStream {
 public:
  explicit ServedStream(DeadlineStream& stream) { served_stream = &stream; }
  ~ServedStream() { served_stream = nullptr; }
  ServedStream(const ServedStream&) = delete;
  ServedStream& operator=(const ServedStream&) = delete;
};

}  // namespace

DeadlineHttpServer::DeadlineHttpServer(HttpConnectionLimits limits) : limits_(limits) {
  set_keep_alive_max_count(limits_.max_requests_per_connection);
  set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits_.keep_alive_idle).count());
}

void DeadlineHttpServer::close_after_response() {
  if (served_stream != nullptr) {
    served_stream->request_close();
  }
}

bool DeadlineHttpServer::request_expired() {
  return served_stream != nullptr && served_stream->expired();
}

void DeadlineHttpServer::raise_listen_backlog() {
  const socket_t listener = svr_sock_.load();
  if (listener != INVALID_SOCKET) {
    ::listen(listener, SOMAXCONN);  // on a listening socket this only changes the backlog
  }
}

void DeadlineHttpServer::close_unserved_listener() {
  if (is_running()) {
    return;
  }
  const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
  if (listener != INVALID_SOCKET) {
    ::close(listener);
  }
}

bool DeadlineHttpServer::process_and_close_socket(socket_t sock) {
  // The library writes an answer's head and body apart; without this the body waits for the
  // peer's delayed acknowledgement of the head (tens of milliseconds).
  const int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  bool ok = false;
  {
    DeadlineStream stream(sock, svr_sock_, limits_);
    const ServedStream served(stream);
    for (std::size_t served_count = 0; served_count < limits_.max_requests_per_connection;
         ++served_count) {
      if (!stream.wait_for_request()) {
        break;
      }
      stream.begin_request();
      const bool last = served_count + 1 == limits_.max_requests_per_connection;
      bool connection_closed = false;
      ok = process_request(stream, last, connection_closed, nullptr);
      if (!ok || connection_closed || stream.close_requested() || stream.expired()) {
        break;
      }
    }
    if (stream.close_requested()) {
      stream.discard_until_closed();
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace veltraxon::gateway

#include "support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace veltraxon::test_support {
namespace {

// Ports the kernel never hands out for port 0: the span just below its ephemeral range.
constexpr int kSpan = 8192;
constexpr int kLowest = 1024;

// The first port of the kernel's ephemeral range (net.ipv4.ip_local_port_range).
int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 32768;
}

// Binds a UDP socket to 127.0.0.1:port (0: the kernel's choice) and closes it; the port bound, or 0.
std::uint16_t try_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no UDP socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof(address);
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  const bool bound = ::bind(fd, generic, length) == 0 && ::getsockname(fd, generic, &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace

std::uint16_t free_udp_port() {
  const int low = ephemeral_low();
  if (low - kSpan >= kLowest) {
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(low - kSpan, low - 1);
    for (int attempt = 0; attempt < 64; ++attempt) {
      if (const auto port = try_port(static_cast<std::uint16_t>(pick(random))); port != 0) return port;
    }
  }
  if (const auto port = try_port(0); port != 0) return port;
  throw std::runtime_error("no free UDP port");
}

}  // namespace veltraxon::test_support

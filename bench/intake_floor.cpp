// The floor of MAVLink intake, for the ward fan-out benchmark to measure the gateway against: one
// UDP socket per ward on the ports the gateway would bind, read on one thread with epoll and
// recvmmsg, every frame parsed with our own parser, the latest position of each ward kept, nothing
// answered and nothing published. What the gateway spends beyond this is the cost of being a ground
// station and a gateway.
//
// With --heartbeats it also does the one thing every ground station must: it sends each vehicle a
// heartbeat a second. That floor shows how much of the gateway's cost beyond the first one is
// those heartbeats (on loopback a send also pays for the receiver's delivery).
//
//   intake_floor <ports file> [--heartbeats]   one port a line; prints "ready" once every socket
//                                              is bound
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltraxon/mav/codec/frame.h"
#include "veltraxon/mav/codec/frame_parser.h"
#include "veltraxon/mav/codec/messages.h"

namespace {

namespace codec = veltraxon::mav::codec;
namespace msg = veltraxon::mav::msg;

constexpr std::size_t kBatch = 16;  // datagrams per recvmmsg, as the gateway's links take them
constexpr std::size_t kDatagramCapacity = 2048;
constexpr int kEvents = 256;
constexpr auto kHeartbeatInterval = std::chrono::seconds(1);

struct LatestPosition {
  double latitude_deg = NAN;
  double longitude_deg = NAN;
  float altitude_msl_m = NAN;
  float altitude_rel_m = NAN;
};

struct Ward {
  int fd = -1;
  codec::FrameParser parser;
  LatestPosition position;
  std::optional<sockaddr_in> vehicle;  // where its frames come from: where heartbeats go
  std::uint8_t sequence = 0;
};

int bind_ward_socket(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int buffer = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes everything queued on the ward's socket (edge-triggered) and keeps its latest position.
void drain(Ward& ward, std::vector<std::uint8_t>& storage, std::array<mmsghdr, kBatch>& headers,
           std::array<iovec, kBatch>& vectors, std::array<sockaddr_in, kBatch>& sources) {
  for (;;) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors[i] = {storage.data() + i * kDatagramCapacity, kDatagramCapacity};
      headers[i].msg_hdr = {};
      headers[i].msg_hdr.msg_name = &sources[i];
      headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int count = ::recvmmsg(ward.fd, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (count <= 0) {
      if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
      const std::span<const std::uint8_t> datagram(storage.data() + i * kDatagramCapacity, headers[i].msg_len);
      ward.parser.parse_datagram(datagram, [&](const codec::FrameView& frame) {
        ward.vehicle = sources[i];
        if (frame.message_id != msg::GlobalPositionInt::kId) return;
        const auto m = codec::decode<msg::GlobalPositionInt>(frame);
        ward.position = {m.lat * 1e-7, m.lon * 1e-7, static_cast<float>(m.alt * 1e-3),
                         static_cast<float>(m.relative_alt * 1e-3)};
      });
    }
    if (static_cast<std::size_t>(count) < kBatch) return;
  }
}

// A ground station's heartbeat to every vehicle heard, in the form the gateway sends it.
void send_heartbeats(std::vector<Ward>& wards) {
  msg::Heartbeat heartbeat;
  heartbeat.type = 6;        // ground control station
  heartbeat.autopilot = 8;   // none
  heartbeat.system_status = 4;  // active
  codec::FrameBuffer buffer{};
  for (Ward& ward : wards) {
    if (!ward.vehicle) continue;
    const std::size_t length = codec::write_frame(heartbeat, {ward.sequence++, 245, 190}, buffer);
    ::sendto(ward.fd, buffer.data(), length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&*ward.vehicle),
             sizeof(sockaddr_in));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool heartbeats = argc == 3 && std::string_view(argv[2]) == "--heartbeats";
  if (argc != 2 && !heartbeats) {
    std::fprintf(stderr, "usage: intake_floor <ports file> [--heartbeats]\n");
    return 2;
  }
  std::ifstream list(argv[1]);
  std::vector<Ward> wards;
  for (int port = 0; list >> port;) {
    Ward ward;
    ward.fd = bind_ward_socket(port);
    if (ward.fd < 0) {
      std::fprintf(stderr, "intake_floor: cannot bind 127.0.0.1:%d\n", port);
      return 1;
    }
    wards.push_back(std::move(ward));
  }
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < wards.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = i;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wards[i].fd, &event) != 0) {
      std::fprintf(stderr, "intake_floor: epoll_ctl failed\n");
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::uint8_t> storage(kBatch * kDatagramCapacity);
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> vectors{};
  std::array<sockaddr_in, kBatch> sources{};
  std::array<epoll_event, kEvents> events{};
  auto next_heartbeats = std::chrono::steady_clock::now();
  for (;;) {
    int timeout_ms = -1;
    if (heartbeats) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_heartbeats) {
        send_heartbeats(wards);
        next_heartbeats = now + kHeartbeatInterval;
      }
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(next_heartbeats - now).count());
    }
    const int ready = ::epoll_wait(epoll_fd, events.data(), kEvents, timeout_ms);
    for (int e = 0; e < ready; ++e) {
      drain(wards[events[static_cast<std::size_t>(e)].data.u64], storage, headers, vectors, sources);
    }
  }
}

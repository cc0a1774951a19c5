#include "udp_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltraxon::mav::detail {
namespace {

bool resolve(const std::string& host, std::uint16_t port, sockaddr_in& out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    std::memcpy(&out, result->ai_addr, sizeof out);
    ::freeaddrinfo(result);
    out.sin_port = htons(port);
    return true;
}

}  // namespace

std::pair<ConnectionResult, std::unique_ptr<UdpLink>> UdpLink::open(std::uint64_t id, const UdpEndpoint& endpoint,
                                                                    FrameCallback on_frame)
{
    sockaddr_in address{};
    if (!resolve(endpoint.host, endpoint.port, address)) {
        return {ConnectionResult::ConnectionUrlInvalid, nullptr};
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {ConnectionResult::SocketError, nullptr};
    }
    // A large receive buffer so bursts are not dropped while a frame is being handled.
    const int buffer = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // No SO_REUSEADDR: a port already in use must be reported, not shared.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {ConnectionResult::BindError, nullptr};
    }
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        ::close(fd);
        return {ConnectionResult::SocketError, nullptr};
    }
    return {ConnectionResult::Success, std::unique_ptr<UdpLink>(new UdpLink(id, fd, wake_fd, std::move(on_frame)))};
}

UdpLink::UdpLink(std::uint64_t id, int fd, int wake_fd, FrameCallback on_frame)
    : Link(id), fd_(fd), wake_fd_(wake_fd), on_frame_(std::move(on_frame)),
      thread_([this](const std::stop_token& stop) { receive_loop(stop); })
{
}

UdpLink::~UdpLink()
{
    close();
}

void UdpLink::close()
{
    if (thread_.joinable()) {
        thread_.request_stop();
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    std::lock_guard lock(peers_mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        ::close(wake_fd_);
        fd_ = -1;
        wake_fd_ = -1;
        peers_.clear();
    }
}

void UdpLink::send(std::span<const std::uint8_t> frame, const PeerAddress& peer)
{
    std::lock_guard lock(peers_mutex_);
    if (fd_ >= 0) {
        ::sendto(fd_, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer.address),
                 sizeof peer.address);
    }
}

bool UdpLink::send_to_all(std::span<const std::uint8_t> frame)
{
    std::lock_guard lock(peers_mutex_);
    if (fd_ < 0) {
        return false;
    }
    for (const auto& peer : peers_) {
        ::sendto(fd_, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer.address),
                 sizeof peer.address);
    }
    return !peers_.empty();
}

void UdpLink::learn(const PeerAddress& peer)
{
    std::lock_guard lock(peers_mutex_);
    if (std::find(peers_.begin(), peers_.end(), peer) != peers_.end()) {
        return;
    }
    if (peers_.size() == kMaxPeers) {
        peers_.erase(peers_.begin());
    }
    peers_.push_back(peer);
}

void UdpLink::receive_loop(const std::stop_token& stop)
{
    std::vector<std::uint8_t> buffer(65536);
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        // Drain what is there before polling again.
        for (;;) {
            PeerAddress peer;
            socklen_t length = sizeof peer.address;
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&peer.address), &length);
            if (n <= 0) {
                break;
            }
            bool learnt = false;
            parser_.parse_datagram(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                                   [&](const codec::FrameView& frame) {
                                       if (!learnt) {
                                           learn(peer);
                                           learnt = true;
                                       }
                                       on_frame_(frame, peer);
                                   });
        }
    }
}

}  // namespace veltraxon::mav::detail

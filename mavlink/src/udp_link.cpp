#include "udp_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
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
    auto receiver = ReceiveThread::open(fd);
    if (!receiver) {
        return {ConnectionResult::SocketError, nullptr};
    }
    std::unique_ptr<UdpLink> link(new UdpLink(id, std::move(receiver), std::move(on_frame)));
    link->receiver_->start([raw = link.get()](short) {
        raw->receive();
        return true;
    });
    return {ConnectionResult::Success, std::move(link)};
}

UdpLink::UdpLink(std::uint64_t id, std::unique_ptr<ReceiveThread> receiver, FrameCallback on_frame)
    : Link(id), on_frame_(std::move(on_frame)), receiver_(std::move(receiver))
{
}

UdpLink::~UdpLink()
{
    close();
}

void UdpLink::close()
{
    receiver_->close();
    std::lock_guard lock(peers_mutex_);
    peers_.clear();
}

void UdpLink::send(std::span<const std::uint8_t> frame, const PeerAddress& peer)
{
    receiver_->with_fd([&](int fd) {
        ::sendto(fd, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer.address),
                 sizeof peer.address);
    });
}

bool UdpLink::send_to_all(std::span<const std::uint8_t> frame)
{
    std::lock_guard lock(peers_mutex_);
    const bool open = receiver_->with_fd([&](int fd) {
        for (const auto& peer : peers_) {
            ::sendto(fd, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer.address),
                     sizeof peer.address);
        }
    });
    return open && !peers_.empty();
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

// Drains what is there before the thread polls again.
void UdpLink::receive()
{
    for (;;) {
        PeerAddress peer;
        ssize_t n = 0;
        receiver_->with_fd([&](int fd) {
            socklen_t length = sizeof peer.address;
            n = ::recvfrom(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer.address),
                           &length);
        });
        if (n <= 0) {
            return;
        }
        bool learnt = false;
        parser_.parse_datagram(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)),
                               [&](const codec::FrameView& frame) {
                                   if (!learnt) {
                                       learn(peer);
                                       learnt = true;
                                   }
                                   on_frame_(frame, peer);
                               });
    }
}

}  // namespace veltraxon::mav::detail

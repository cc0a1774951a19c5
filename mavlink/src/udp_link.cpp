#include "udp_link.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/epoll.h>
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

std::pair<ConnectionResult, std::shared_ptr<UdpLink>> UdpLink::open(std::uint64_t id, const UdpEndpoint& endpoint,
                                                                    std::shared_ptr<EventLoop> loop,
                                                                    std::shared_ptr<DatagramBatch> batch)
{
    sockaddr_in address{};
    if (!resolve(endpoint.host, endpoint.port, address)) {
        return {ConnectionResult::ConnectionUrlInvalid, nullptr};
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return {ConnectionResult::SocketError, nullptr};
    }
    // A large receive buffer so bursts are not dropped while the loop serves other links.
    const int buffer = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // No SO_REUSEADDR: a port already in use must be reported, not shared.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {ConnectionResult::BindError, nullptr};
    }
    return {ConnectionResult::Success,
            std::shared_ptr<UdpLink>(new UdpLink(id, std::move(loop), fd, std::move(batch)))};
}

UdpLink::UdpLink(std::uint64_t id, std::shared_ptr<EventLoop> loop, int fd, std::shared_ptr<DatagramBatch> batch)
    : Link(id), batch_(std::move(batch)), socket_(std::move(loop), fd)
{
}

UdpLink::~UdpLink()
{
    close();
}

bool UdpLink::start(FrameCallback on_frame, ClosedCallback /*on_closed*/)
{
    on_frame_ = std::move(on_frame);
    return socket_.start(weak_from_this(), [this](std::uint32_t events) { return receive(events); });
}

void UdpLink::close()
{
    socket_.close();
    std::lock_guard lock(peers_mutex_);
    peers_.clear();
}

void UdpLink::send(std::span<const std::uint8_t> frame, const PeerAddress& peer)
{
    socket_.with_fd([&](int fd) {
        ::sendto(fd, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer.address),
                 sizeof peer.address);
    });
}

bool UdpLink::send_to_all(std::span<const std::uint8_t> frame)
{
    std::lock_guard lock(peers_mutex_);
    const bool open = socket_.with_fd([&](int fd) {
        for (const auto& peer : peers_) {
            ::sendto(fd, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer.address),
                     sizeof peer.address);
        }
    });
    return open && !peers_.empty();
}

void UdpLink::learn(const PeerAddress& peer)
{
    if (last_learnt_ == peer) {
        return;
    }
    last_learnt_ = peer;
    std::lock_guard lock(peers_mutex_);
    if (std::find(peers_.begin(), peers_.end(), peer) != peers_.end()) {
        return;
    }
    if (peers_.size() == kMaxPeers) {
        peers_.erase(peers_.begin());
    }
    peers_.push_back(peer);
}

// Takes what is queued, a batch per system call, and leaves a busy socket's remainder for the
// next turn so that one sender cannot starve the other links.
EventLoop::Ready UdpLink::receive(std::uint32_t events)
{
    const int fd = socket_.fd();
    if ((events & EPOLLERR) != 0) {
        // Reading the pending error clears it; level-triggered epoll would report it again.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
    for (int round = 0; round < kBatchesPerWake; ++round) {
        const int count = batch_->receive(fd);
        if (count == 0) {
            return EventLoop::Ready::Drained;
        }
        if (count < 0) {
            // An error (a socket error reported once, a lack of memory) says nothing of the
            // datagrams queued behind it, and no new edge may come for them: read on.
            continue;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            PeerAddress peer;
            peer.address = batch_->source(i);
            bool learnt = false;
            parser_.parse_datagram(batch_->datagram(i), [&](const codec::FrameView& frame) {
                if (!learnt) {
                    learn(peer);
                    learnt = true;
                }
                on_frame_(frame, peer);
            });
        }
        if (static_cast<std::size_t>(count) < DatagramBatch::kSize) {
            return EventLoop::Ready::Drained;
        }
    }
    return EventLoop::Ready::More;
}

}  // namespace veltraxon::mav::detail

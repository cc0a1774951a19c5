#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <span>

#include "veltraxon/mav/codec/frame.h"

namespace veltraxon::mav::detail {

// Where a system's traffic came from on its link: a UDP address, or nothing for a serial line.
struct PeerAddress {
    sockaddr_in address{};

    friend bool operator==(const PeerAddress& a, const PeerAddress& b)
    {
        return a.address.sin_addr.s_addr == b.address.sin_addr.s_addr && a.address.sin_port == b.address.sin_port;
    }
};

// One open connection, served by the shared event loop: once started, every good frame it
// receives goes to the frame callback, on the loop thread.
class Link : public std::enable_shared_from_this<Link> {
public:
    using FrameCallback = std::function<void(const codec::FrameView&, const PeerAddress&)>;
    using ClosedCallback = std::function<void()>;

    explicit Link(std::uint64_t id) : id_(id) {}
    virtual ~Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    [[nodiscard]] std::uint64_t id() const { return id_; }
    std::uint8_t next_sequence() { return sequence_.fetch_add(1); }

    // Starts receiving; once. False when the event loop refuses the descriptor. on_closed runs on
    // the loop thread when the link closes by itself because its device went away (only a serial
    // link does), never after close() has returned.
    virtual bool start(FrameCallback on_frame, ClosedCallback on_closed) = 0;
    // Sends one frame to one peer (a serial line ignores the peer). Never blocks.
    virtual void send(std::span<const std::uint8_t> frame, const PeerAddress& peer) = 0;
    // Sends one frame to every known peer; false when no peer is known yet or the frame was dropped.
    virtual bool send_to_all(std::span<const std::uint8_t> frame) = 0;
    // Stops receiving (waiting for a frame callback under way unless called from it) and releases
    // the port or device; sends are dropped afterwards.
    virtual void close() = 0;

private:
    std::uint64_t id_;
    std::atomic<std::uint8_t> sequence_{0};
};

}  // namespace veltraxon::mav::detail

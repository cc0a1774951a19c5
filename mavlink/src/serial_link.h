#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection_url.h"
#include "event_loop.h"
#include "link.h"
#include "veltraxon/mav/codec/frame_parser.h"
#include "watched_descriptor.h"

namespace veltraxon::mav::detail {

// A serial device in raw 8N1 mode without flow control. Its one peer is the other end of the wire.
// What the driver cannot take at once waits in a bounded queue that the event loop writes out as
// the device drains, so no sender ever blocks on a slow line.
// A device that hangs up or fails a read (a USB adapter pulled, the other end of a pty closed) is
// of no more use: the link closes its descriptor at once, so that the device node can go and come
// back, and says so through on_closed. Opening the path again is its owner's business.
class SerialLink final : public Link {
public:
    // Whole frames beyond this much queued output are dropped.
    static constexpr std::size_t kMaxQueuedOutput = 16 * 1024;

    static std::pair<ConnectionResult, std::shared_ptr<SerialLink>> open(std::uint64_t id,
                                                                         const SerialEndpoint& endpoint,
                                                                         std::shared_ptr<EventLoop> loop);
    ~SerialLink() override;

    bool start(FrameCallback on_frame, ClosedCallback on_closed) override;
    void send(std::span<const std::uint8_t> frame, const PeerAddress& peer) override;
    bool send_to_all(std::span<const std::uint8_t> frame) override;
    void close() override;

private:
    // Reads taken from the device before the loop turns to the others.
    static constexpr int kReadsPerWake = 16;

    SerialLink(std::uint64_t id, std::string path, std::shared_ptr<EventLoop> loop, int fd);
    EventLoop::Ready on_ready(std::uint32_t events);
    EventLoop::Ready receive(std::uint32_t events);
    // On the loop thread, from the handler: the device is gone.
    EventLoop::Ready close_gone_device(const char* why);
    // Writes what the driver takes of the queue; under output_mutex_.
    void flush_locked(int fd);

    const std::string path_;
    FrameCallback on_frame_;  // set before the watch starts; then read by the loop thread only
    ClosedCallback on_closed_;  // likewise
    codec::FrameParser parser_;  // the loop thread's
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(4096);  // the loop thread's
    bool hung_up_{false};                                                  // the loop thread's
    std::mutex output_mutex_;
    std::vector<std::uint8_t> queued_;  // output not yet taken by the driver
    bool failed_{false};                 // a write failed for good (device gone)
    WatchedDescriptor device_;
};

}  // namespace veltraxon::mav::detail

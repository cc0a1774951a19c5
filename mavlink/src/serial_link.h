#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "connection_url.h"
#include "link.h"
#include "veltraxon/mav/codec/frame_parser.h"

namespace veltraxon::mav::detail {

// A serial device in raw 8N1 mode without flow control. Its one peer is the other end of the wire.
class SerialLink final : public Link {
public:
    static std::pair<ConnectionResult, std::unique_ptr<SerialLink>> open(std::uint64_t id,
                                                                         const SerialEndpoint& endpoint,
                                                                         FrameCallback on_frame);
    ~SerialLink() override;

    void send(std::span<const std::uint8_t> frame, const PeerAddress& peer) override;
    bool send_to_all(std::span<const std::uint8_t> frame) override;
    void close() override;

private:
    SerialLink(std::uint64_t id, int fd, int wake_fd, FrameCallback on_frame);
    void receive_loop(const std::stop_token& stop);

    int fd_;
    int wake_fd_;
    FrameCallback on_frame_;
    std::mutex write_mutex_;
    codec::FrameParser parser_;
    std::jthread thread_;
};

}  // namespace veltraxon::mav::detail

#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "connection_url.h"
#include "link.h"
#include "receive_thread.h"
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
    SerialLink(std::uint64_t id, std::unique_ptr<ReceiveThread> receiver, FrameCallback on_frame);
    bool receive(short events);

    FrameCallback on_frame_;
    codec::FrameParser parser_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(4096);  // the receive thread's
    std::unique_ptr<ReceiveThread> receiver_;  // last: its thread uses everything above
};

}  // namespace veltraxon::mav::detail

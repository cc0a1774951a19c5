#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "connection_url.h"
#include "link.h"
#include "receive_thread.h"
#include "veltraxon/mav/codec/frame_parser.h"

namespace veltraxon::mav::detail {

// A UDP socket bound to the endpoint. Peers are learnt from the datagrams that carry good frames;
// each reply goes to the peer its system was heard from.
class UdpLink final : public Link {
public:
    static std::pair<ConnectionResult, std::unique_ptr<UdpLink>> open(std::uint64_t id, const UdpEndpoint& endpoint,
                                                                      FrameCallback on_frame);
    ~UdpLink() override;

    void send(std::span<const std::uint8_t> frame, const PeerAddress& peer) override;
    bool send_to_all(std::span<const std::uint8_t> frame) override;
    void close() override;

private:
    static constexpr std::size_t kMaxPeers = 64;

    UdpLink(std::uint64_t id, std::unique_ptr<ReceiveThread> receiver, FrameCallback on_frame);
    void receive();
    void learn(const PeerAddress& peer);

    FrameCallback on_frame_;
    std::mutex peers_mutex_;
    std::vector<PeerAddress> peers_;
    codec::FrameParser parser_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);  // the receive thread's
    std::unique_ptr<ReceiveThread> receiver_;  // last: its thread uses everything above
};

}  // namespace veltraxon::mav::detail

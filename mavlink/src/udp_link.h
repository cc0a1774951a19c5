#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "connection_url.h"
#include "link.h"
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

    UdpLink(std::uint64_t id, int fd, int wake_fd, FrameCallback on_frame);
    void receive_loop(const std::stop_token& stop);
    void learn(const PeerAddress& peer);

    int fd_;
    int wake_fd_;
    FrameCallback on_frame_;
    std::mutex peers_mutex_;
    std::vector<PeerAddress> peers_;
    codec::FrameParser parser_;
    std::jthread thread_;
};

}  // namespace veltraxon::mav::detail

#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "connection_url.h"
#include "datagram_batch.h"
#include "event_loop.h"
#include "link.h"
#include "veltraxon/mav/codec/frame_parser.h"
#include "watched_descriptor.h"

namespace veltraxon::mav::detail {

// A UDP socket bound to the endpoint. Peers are learnt from the datagrams that carry good frames;
// each reply goes to the peer its system was heard from.
class UdpLink final : public Link {
public:
    // batch: the loop thread's receive buffers, shared by every UDP link of that loop.
    static std::pair<ConnectionResult, std::shared_ptr<UdpLink>> open(std::uint64_t id, const UdpEndpoint& endpoint,
                                                                      std::shared_ptr<EventLoop> loop,
                                                                      std::shared_ptr<DatagramBatch> batch);
    ~UdpLink() override;

    // A socket does not go away by itself: on_closed is never called.
    bool start(FrameCallback on_frame, ClosedCallback on_closed) override;
    void send(std::span<const std::uint8_t> frame, const PeerAddress& peer) override;
    bool send_to_all(std::span<const std::uint8_t> frame) override;
    void close() override;

private:
    static constexpr std::size_t kMaxPeers = 64;
    // Batches taken from one socket before the loop turns to the others; the rest waits its turn.
    static constexpr int kBatchesPerWake = 4;

    UdpLink(std::uint64_t id, std::shared_ptr<EventLoop> loop, int fd, std::shared_ptr<DatagramBatch> batch);
    EventLoop::Ready receive(std::uint32_t events);
    void learn(const PeerAddress& peer);

    const std::shared_ptr<DatagramBatch> batch_;
    FrameCallback on_frame_;  // set before the watch starts; then read by the loop thread only
    std::mutex peers_mutex_;
    std::vector<PeerAddress> peers_;
    // The loop thread's: the peer learnt last, so a steady sender costs no lock.
    std::optional<PeerAddress> last_learnt_;
    codec::FrameParser parser_;  // the loop thread's
    WatchedDescriptor socket_;
};

}  // namespace veltraxon::mav::detail

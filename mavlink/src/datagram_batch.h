#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <span>
#include <sys/socket.h>

namespace veltraxon::mav::detail {

// Room for a batch of datagrams taken from a socket with one recvmmsg call. Only the event loop's
// thread receives, so one batch serves every UDP link.
class DatagramBatch {
public:
    static constexpr std::size_t kSize = 16;
    static constexpr std::size_t kDatagramCapacity = 65536;

    DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Takes up to kSize queued datagrams without waiting: their count, 0 when none was queued,
    // -1 on another error.
    int receive(int fd);
    [[nodiscard]] std::span<const std::uint8_t> datagram(std::size_t index) const;
    [[nodiscard]] const sockaddr_in& source(std::size_t index) const { return sources_[index]; }

private:
    // Not zeroed: pages are only touched by what arrives.
    std::unique_ptr<std::uint8_t[]> storage_;
    std::array<mmsghdr, kSize> headers_{};
    std::array<iovec, kSize> vectors_{};
    std::array<sockaddr_in, kSize> sources_{};
};

}  // namespace veltraxon::mav::detail

/*
 * Reads a burst of datagrams in one system call, each into its own slice of one buffer, with
 * headers wired once and reset before each read.
 */
#include "datagram_batch.h"

#include <cerrno>

namespace veltraxon::mav::detail {

DatagramBatch::DatagramBatch() : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(kSize * kDatagramCapacity))
{
    for (std::size_t i = 0; i < kSize; ++i) {
        vectors_[i].iov_base = storage_.get() + i * kDatagramCapacity;
        vectors_[i].iov_len = kDatagramCapacity;
        headers_[i].msg_hdr.msg_iov = &vectors_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
        headers_[i].msg_hdr.msg_name = &sources_[i];
    }
}

int DatagramBatch::receive(int fd)
{
    for (std::size_t i = 0; i < kSize; ++i) {
        // The kernel overwrites this with the length of the address it stored, so the full room is
        // restored.
        headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        headers_[i].msg_hdr.msg_flags = 0;
        headers_[i].msg_len = 0;
    }
    for (;;) {
        const int n = ::recvmmsg(fd, headers_.data(), kSize, MSG_DONTWAIT, nullptr);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

std::span<const std::uint8_t> DatagramBatch::datagram(std::size_t index) const
{
    // Slice 2 starts at byte 131072. The view holds until the next receive, which reuses the
    // slices.
    return {storage_.get() + index * kDatagramCapacity, headers_[index].msg_len};
}

}  // namespace veltraxon::mav::detail

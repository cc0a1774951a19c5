#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "veltraxon/mav/codec/frame.h"
#include "veltraxon/mav/codec/message_table.h"

namespace veltraxon::mav::codec {

// Finds MAVLink 1 and 2 frames (signed ones included, the signature is not checked) in a byte
// stream. A frame whose checksum fails, whose message id is unknown or that has an unknown
// incompatibility flag is skipped, and the search resumes one byte after its start, so a false
// start byte never hides the frame behind it.
class FrameParser {
public:
    struct Stats {
        std::uint64_t frames{0};
        std::uint64_t bad_checksum{0};
        std::uint64_t unknown_message{0};
        std::uint64_t bad_flags{0};
        std::uint64_t skipped_bytes{0};
    };

    // Stream input (serial): a frame may be split over calls; its start is kept until complete.
    template <typename OnFrame>
    void feed(std::span<const std::uint8_t> data, OnFrame&& on_frame)
    {
        if (!pending_.empty()) {
            // Complete the pending frame from the head of the new data, then carry on in place.
            const std::size_t old_size = pending_.size();
            const std::size_t take = std::min(data.size(), kMaxFrameLength);
            pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
            const std::size_t tail = scan(pending_.data(), pending_.size(), on_frame);
            if (tail < old_size) {
                // Still incomplete: every new byte was taken (take < kMaxFrameLength).
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(tail));
                return;
            }
            pending_.clear();
            data = data.subspan(tail - old_size);
        }
        const std::size_t tail = scan(data.data(), data.size(), on_frame);
        pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(tail), data.end());
    }

    // Datagram input (UDP): whole frames only; an incomplete frame at the end is dropped.
    template <typename OnFrame>
    void parse_datagram(std::span<const std::uint8_t> data, OnFrame&& on_frame)
    {
        const std::size_t tail = scan(data.data(), data.size(), on_frame);
        stats_.skipped_bytes += data.size() - tail;
    }

    [[nodiscard]] const Stats& stats() const { return stats_; }

private:
    // A frame's header, read at a start byte.
    enum class HeaderRead { kIncomplete, kBadFlags, kRead };
    struct Header {
        std::size_t length = 0;  // of the header
        std::size_t total = 0;   // of the whole frame, checksum and signature included
    };

    // Fills frame's header fields from the avail bytes at p.
    static HeaderRead read_header(const std::uint8_t* p, std::size_t avail, FrameView& frame, Header& header)
    {
        if (p[0] == kMagicV2) {
            if (avail < kHeaderLengthV2) {
                return HeaderRead::kIncomplete;
            }
            header.length = kHeaderLengthV2;
            frame.version = 2;
            frame.incompat_flags = p[2];
            frame.compat_flags = p[3];
            frame.sequence = p[4];
            frame.system_id = p[5];
            frame.component_id = p[6];
            frame.message_id = static_cast<std::uint32_t>(p[7]) | (static_cast<std::uint32_t>(p[8]) << 8) |
                               (static_cast<std::uint32_t>(p[9]) << 16);
            if ((frame.incompat_flags & ~kIncompatSigned) != 0) {
                return HeaderRead::kBadFlags;
            }
            header.total = header.length + p[1] + kChecksumLength +
                           ((frame.incompat_flags & kIncompatSigned) != 0 ? kSignatureLength : 0);
            return HeaderRead::kRead;
        }
        if (avail < kHeaderLengthV1) {
            return HeaderRead::kIncomplete;
        }
        header.length = kHeaderLengthV1;
        frame.version = 1;
        frame.sequence = p[2];
        frame.system_id = p[3];
        frame.component_id = p[4];
        frame.message_id = p[5];
        header.total = header.length + p[1] + kChecksumLength;
        return HeaderRead::kRead;
    }

    // Emits every complete frame in buf; returns where an incomplete frame starts (n if none).
    template <typename OnFrame>
    std::size_t scan(const std::uint8_t* buf, std::size_t n, OnFrame& on_frame)
    {
        std::size_t i = 0;
        while (i < n) {
            const std::uint8_t magic = buf[i];
            if (magic != kMagicV2 && magic != kMagicV1) {
                ++stats_.skipped_bytes;
                ++i;
                continue;
            }
            const std::size_t avail = n - i;
            const std::uint8_t* p = buf + i;
            FrameView frame;
            Header header;
            const HeaderRead read = read_header(p, avail, frame, header);
            if (read == HeaderRead::kIncomplete) {
                return i;
            }
            if (read == HeaderRead::kBadFlags) {
                ++stats_.bad_flags;
                ++i;
                continue;
            }
            if (avail < header.total) {
                return i;
            }
            const std::size_t length = p[1];
            const MessageInfo* info = find_message(frame.message_id);
            if (info == nullptr) {
                ++stats_.unknown_message;
                ++i;
                continue;
            }
            std::uint16_t crc = Crc::accumulate(Crc::kInit, p + 1, header.length - 1 + length);
            crc = Crc::accumulate(crc, info->crc_extra);
            const auto received =
                static_cast<std::uint16_t>(p[header.length + length] | (p[header.length + length + 1] << 8));
            if (crc != received) {
                ++stats_.bad_checksum;
                ++i;
                continue;
            }
            frame.payload = {p + header.length, length};
            if (frame.version == 2 && (frame.incompat_flags & kIncompatSigned) != 0) {
                frame.signature = {p + header.length + length + kChecksumLength, kSignatureLength};
            }
            ++stats_.frames;
            on_frame(static_cast<const FrameView&>(frame));
            i += header.total;
        }
        return n;
    }

    std::vector<std::uint8_t> pending_;
    Stats stats_;
};

}  // namespace veltraxon::mav::codec

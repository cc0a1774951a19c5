/*
 * Moves MAVLink frames over a serial device that is opened non-blocking and watched by the event
 * loop. Input is read in bounded turns and fed to the parser, which calls on_frame_ on the loop
 * thread. Output is tried at once on the sender's thread; a remainder stays in queued_ and is
 * written by on_ready() when the device turns writable, with output_mutex_ keeping the two sides
 * in order. start() has to store both callbacks before the watch begins, because the loop may call
 * them from then on. A hang-up or read error closes the link from within its own handler.
 */
#include "serial_link.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <spdlog/spdlog.h>
#include <termios.h>
#include <unistd.h>

namespace veltraxon::mav::detail {
namespace {

// termios takes speed constants, so a rate outside this table is refused before the device is even
// opened. `out` is written only on a match.
bool speed_of(std::uint32_t baud, speed_t& out)
{
    static constexpr std::array<std::pair<std::uint32_t, speed_t>, 23> kSpeeds{{
        {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
        {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
        {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
        {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    }};
    for (const auto& [rate, speed] : kSpeeds) {
        if (rate == baud) {
            out = speed;
            return true;
        }
    }
    return false;
}

}  // namespace

std::pair<ConnectionResult, std::shared_ptr<SerialLink>> SerialLink::open(std::uint64_t id,
                                                                          const SerialEndpoint& endpoint,
                                                                          std::shared_ptr<EventLoop> loop)
{
    speed_t speed{};
    if (!speed_of(endpoint.baud, speed)) {
        return {ConnectionResult::BaudrateUnknown, nullptr};
    }
    // O_NONBLOCK keeps the open from waiting for a carrier and lets later reads and writes return
    // instead of stalling the loop or a sender. O_NOCTTY keeps the device from becoming the
    // process's controlling terminal.
    const int fd = ::open(endpoint.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {ConnectionResult::ConnectionError, nullptr};
    }
    termios tty{};
    if (::tcgetattr(fd, &tty) != 0) {
        ::close(fd);
        return {ConnectionResult::ConnectionError, nullptr};
    }
    ::cfmakeraw(&tty);
    // CLOCAL ignores the modem status lines, so a three-wire cable without carrier detect works;
    // CREAD enables the receiver.
    tty.c_cflag |= CLOCAL | CREAD;
    tty.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
    // With both at zero a read returns at once, giving 0 when no byte is there. receive() relies
    // on this and takes 0 for end of input only after a hang-up was reported.
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tty, speed) != 0 || ::cfsetospeed(&tty, speed) != 0 || ::tcsetattr(fd, TCSANOW, &tty) != 0) {
        ::close(fd);
        return {ConnectionResult::ConnectionError, nullptr};
    }
    ::tcflush(fd, TCIOFLUSH);
    return {ConnectionResult::Success,
            std::shared_ptr<SerialLink>(new SerialLink(id, endpoint.path, std::move(loop), fd))};
}

SerialLink::SerialLink(std::uint64_t id, std::string path, std::shared_ptr<EventLoop> loop, int fd)
    : Link(id), path_(std::move(path)), device_(std::move(loop), fd)
{
}

SerialLink::~SerialLink()
{
    close();
}

bool SerialLink::start(FrameCallback on_frame, ClosedCallback on_closed)
{
    on_frame_ = std::move(on_frame);
    on_closed_ = std::move(on_closed);
    return device_.start(weak_from_this(), [this](std::uint32_t events) { return on_ready(events); });
}

void SerialLink::close()
{
    // The device goes first, without output_mutex_ held: a handler still running in on_ready() may
    // need that mutex to finish.
    device_.close();
    std::lock_guard lock(output_mutex_);
    queued_.clear();
}

void SerialLink::send(std::span<const std::uint8_t> frame, const PeerAddress& /*peer*/)
{
    send_to_all(frame);
}

bool SerialLink::send_to_all(std::span<const std::uint8_t> frame)
{
    // Held over both the queue check and the write, so frames from two threads cannot interleave
    // on the wire.
    std::lock_guard lock(output_mutex_);
    if (failed_) {
        return false;
    }
    if (!queued_.empty()) {
        // Behind earlier output; a whole frame or nothing, so the stream stays parseable.
        if (queued_.size() + frame.size() > kMaxQueuedOutput) {
            // With 16384 bytes allowed and 16300 queued, a frame of 84 bytes still fits and one of
            // 85 is dropped.
            return false;
        }
        queued_.insert(queued_.end(), frame.begin(), frame.end());
        return true;
    }
    // The queue doubles as the write buffer: if the driver takes 100 bytes of a 280-byte frame,
    // flush_locked() leaves the other 180 here for the loop.
    queued_.assign(frame.begin(), frame.end());
    const bool open = device_.with_fd([&](int fd) { flush_locked(fd); });
    if (!open) {
        queued_.clear();
        return false;
    }
    if (!queued_.empty()) {
        device_.want_output(true);  // the loop writes the rest as the driver drains
    }
    return !failed_;
}

void SerialLink::flush_locked(int fd)
{
    std::size_t done = 0;
    while (done < queued_.size()) {
        const ssize_t n = ::write(fd, queued_.data() + done, queued_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno != EAGAIN) {
            // Any other error is final: the queue is emptied and later sends return false without
            // touching the device.
            failed_ = true;
            queued_.clear();
            return;
        } else {
            break;  // the driver's buffer is full
        }
    }
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(done));
}

EventLoop::Ready SerialLink::on_ready(std::uint32_t events)
{
    if ((events & EPOLLOUT) != 0) {
        std::lock_guard lock(output_mutex_);
        flush_locked(device_.fd());
        // Also true after a failed write, which empties the queue, so the loop stops asking for
        // writability in both cases.
        if (queued_.empty()) {
            device_.want_output(false);
        }
    }
    return receive(events);
}

EventLoop::Ready SerialLink::receive(std::uint32_t events)
{
    static const PeerAddress wire{};
    // Kept: the hang-up is reported once, and what was left before it may take more than a turn.
    hung_up_ = hung_up_ || (events & (EPOLLHUP | EPOLLERR)) != 0;
    // At most 16 reads of 4096 bytes, 64 KiB, per turn; an interrupted read uses up a round too.
    // Running out of rounds returns More, since input may be left.
    for (int round = 0; round < kReadsPerWake; ++round) {
        const ssize_t n = ::read(device_.fd(), buffer_.data(), buffer_.size());
        if (n > 0) {
            parser_.feed(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)),
                         [&](const codec::FrameView& frame) { on_frame_(frame, wire); });
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // errno means something only when read() returned -1, so n == 0 is tested first.
        const bool nothing_there = n == 0 || errno == EAGAIN;
        if (nothing_there && !hung_up_) {
            return EventLoop::Ready::Drained;  // a raw tty reads 0 when nothing is there
        }
        // Hung up (unplugged adapter, the other end of a pty closed) once what was left is read,
        // or a read error (EIO).
        return close_gone_device(nothing_there ? "the device hung up" : std::strerror(errno));
    }
    return EventLoop::Ready::More;
}

EventLoop::Ready SerialLink::close_gone_device(const char* why)
{
    // {:?} escapes control characters of the configured path.
    spdlog::warn("mavlink serial link {:?}: {}; closing it", path_, why);
    // On the loop thread close() does not wait for this handler: the descriptor is closed here.
    close();
    {
        // close() locks output_mutex_ itself, so the flag is set after it returns; one lock around
        // both would deadlock.
        std::lock_guard lock(output_mutex_);
        failed_ = true;
    }
    if (on_closed_) {
        on_closed_();
    }
    return EventLoop::Ready::Stop;
}

}  // namespace veltraxon::mav::detail

#include "serial_link.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace veltraxon::mav::detail {
namespace {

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

std::pair<ConnectionResult, std::unique_ptr<SerialLink>> SerialLink::open(std::uint64_t id,
                                                                          const SerialEndpoint& endpoint,
                                                                          FrameCallback on_frame)
{
    speed_t speed{};
    if (!speed_of(endpoint.baud, speed)) {
        return {ConnectionResult::BaudrateUnknown, nullptr};
    }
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
    tty.c_cflag |= CLOCAL | CREAD;
    tty.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tty, speed) != 0 || ::cfsetospeed(&tty, speed) != 0 || ::tcsetattr(fd, TCSANOW, &tty) != 0) {
        ::close(fd);
        return {ConnectionResult::ConnectionError, nullptr};
    }
    ::tcflush(fd, TCIOFLUSH);
    auto receiver = ReceiveThread::open(fd);
    if (!receiver) {
        return {ConnectionResult::ConnectionError, nullptr};
    }
    std::unique_ptr<SerialLink> link(new SerialLink(id, std::move(receiver), std::move(on_frame)));
    link->receiver_->start([raw = link.get()](short events) { return raw->receive(events); });
    return {ConnectionResult::Success, std::move(link)};
}

SerialLink::SerialLink(std::uint64_t id, std::unique_ptr<ReceiveThread> receiver, FrameCallback on_frame)
    : Link(id), on_frame_(std::move(on_frame)), receiver_(std::move(receiver))
{
}

SerialLink::~SerialLink()
{
    close();
}

void SerialLink::close()
{
    receiver_->close();
}

void SerialLink::send(std::span<const std::uint8_t> frame, const PeerAddress& /*peer*/)
{
    send_to_all(frame);
}

bool SerialLink::send_to_all(std::span<const std::uint8_t> frame)
{
    bool sent = false;
    receiver_->with_fd([&](int fd) {
        std::size_t done = 0;
        while (done < frame.size()) {
            const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno != EAGAIN) {
                return;
            }
            // The driver's buffer is full: wait a little for room, else drop the rest of the frame.
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 100) <= 0) {
                return;
            }
        }
        sent = true;
    });
    return sent;
}

bool SerialLink::receive(short events)
{
    if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (events & POLLIN) == 0) {
        // The device went away (unplugged adapter): stop reading; the system times out.
        return false;
    }
    ssize_t n = 0;
    receiver_->with_fd([&](int fd) { n = ::read(fd, buffer_.data(), buffer_.size()); });
    if (n > 0) {
        static const PeerAddress wire{};
        parser_.feed(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)),
                     [&](const codec::FrameView& frame) { on_frame_(frame, wire); });
    }
    return true;
}

}  // namespace veltraxon::mav::detail

#include "serial_link.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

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
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        ::close(fd);
        return {ConnectionResult::ConnectionError, nullptr};
    }
    return {ConnectionResult::Success,
            std::unique_ptr<SerialLink>(new SerialLink(id, fd, wake_fd, std::move(on_frame)))};
}

SerialLink::SerialLink(std::uint64_t id, int fd, int wake_fd, FrameCallback on_frame)
    : Link(id), fd_(fd), wake_fd_(wake_fd), on_frame_(std::move(on_frame)),
      thread_([this](const std::stop_token& stop) { receive_loop(stop); })
{
}

SerialLink::~SerialLink()
{
    close();
}

void SerialLink::close()
{
    if (thread_.joinable()) {
        thread_.request_stop();
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    std::lock_guard lock(write_mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        ::close(wake_fd_);
        fd_ = -1;
        wake_fd_ = -1;
    }
}

void SerialLink::send(std::span<const std::uint8_t> frame, const PeerAddress& /*peer*/)
{
    send_to_all(frame);
}

bool SerialLink::send_to_all(std::span<const std::uint8_t> frame)
{
    std::lock_guard lock(write_mutex_);
    std::size_t done = 0;
    while (fd_ >= 0 && done < frame.size()) {
        const ssize_t n = ::write(fd_, frame.data() + done, frame.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            return false;
        }
        // The driver's buffer is full: wait a little for room, else drop the rest of the frame.
        pollfd pfd{fd_, POLLOUT, 0};
        if (::poll(&pfd, 1, 100) <= 0) {
            return false;
        }
    }
    return fd_ >= 0;
}

void SerialLink::receive_loop(const std::stop_token& stop)
{
    std::vector<std::uint8_t> buffer(4096);
    const PeerAddress wire{};
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
            // The device went away (unplugged adapter): stop reading; the system times out.
            return;
        }
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) {
            parser_.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                         [&](const codec::FrameView& frame) { on_frame_(frame, wire); });
        }
    }
}

}  // namespace veltraxon::mav::detail

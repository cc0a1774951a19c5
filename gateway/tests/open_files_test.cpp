#include "open_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "boost_quiet/asio.h"

#include "log_capture.h"

namespace veltraxon::gateway {
namespace {

using test_rig::LogCapture;

// Sets the soft open-file limit for one test and puts the old limits back after it.
class SoftLimit {
 public:
  SoftLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;

  void set(rlim_t soft) const {
    rlimit limits = saved_;
    limits.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0) << std::generic_category().message(errno);
  }
  rlim_t hard() const { return saved_.rlim_max; }

  // A limit at the lowest free descriptor: every further open fails with EMFILE.
  void exhaust() const {
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    set(static_cast<rlim_t>(lowest_free));
  }
  void restore() const { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(OpenFileLimit, RaisesTheSoftLimitToTheHardOneAndSaysSoOnce) {
  SoftLimit limit;
  if (limit.hard() < 128 || limit.hard() == RLIM_INFINITY) {
    GTEST_SKIP() << "the hard open-file limit leaves nothing to raise";
  }
  limit.set(64);
  {
    const LogCapture log;
    EXPECT_EQ(raise_open_file_limit(), limit.hard());
    EXPECT_EQ(open_file_limit(), limit.hard());
    EXPECT_TRUE(log.contains(fmt::format("info open-file limit {} (raised from 64 to the hard limit)",
                                         limit.hard())));
    EXPECT_EQ(log.lines().size(), 1U);
  }
  {
    // Already at the hard limit: the same one line, nothing raised.
    const LogCapture log;
    EXPECT_EQ(raise_open_file_limit(), limit.hard());
    EXPECT_TRUE(log.contains(
        fmt::format("info open-file limit {} (hard limit {})", limit.hard(), limit.hard())));
    EXPECT_EQ(log.lines().size(), 1U);
  }
}

TEST(OpenFileLimit, RefusalTextNamesTheLimitInForceNow) {
  SoftLimit limit;
  limit.set(100);
  EXPECT_EQ(too_many_open_files(), "too many open files (limit 100)");
  const std::string answer = too_many_open_files_http_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ntoo many open files (limit 100)\n")) << answer;
  EXPECT_NE(answer.find("Content-Length: 32\r\n"), std::string::npos) << answer;
}

// Wards stop short of the limit, leaving the reserve to clients and files.
TEST(OpenFileLimit, AWardIsRefusedOnceOnlyTheReserveIsLeft) {
  EXPECT_EQ(descriptor_reserve(64), 16U);
  EXPECT_EQ(descriptor_reserve(1024), 128U);
  EXPECT_EQ(descriptor_reserve(1'048'576), 1024U);

  SoftLimit limit;
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // One descriptor left before the reserve of 16.
  const auto soft = static_cast<rlim_t>(lowest_free) + 17;
  limit.set(soft);
  EXPECT_EQ(descriptors_exhausted_for_a_ward(), std::nullopt);
  const int taken = ::dup(0);
  ASSERT_EQ(taken, lowest_free);
  EXPECT_EQ(descriptors_exhausted_for_a_ward(), fmt::format("too many open files (limit {})", soft));
  ::close(taken);
  EXPECT_EQ(descriptors_exhausted_for_a_ward(), std::nullopt);
  limit.exhaust();
  EXPECT_EQ(descriptors_exhausted_for_a_ward(), too_many_open_files());
}

// A descriptor closed below the highest one in use (a client gone, a ward removed) leaves a gap
// the quick count takes for the end; a client's new ward is counted exactly.
TEST(OpenFileLimit, AGapBelowTheHighestDescriptorFoolsOnlyTheQuickCount) {
  SoftLimit limit;
  const int gap = ::dup(0);
  ASSERT_GE(gap, 0);
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(::dup(0));
    ASSERT_GE(held.back(), 0);
  }
  ::close(gap);
  // The exact count is at the reserve's edge; below the gap the count is 20 short.
  const auto soft = static_cast<rlim_t>(held.back()) + 16;
  ASSERT_EQ(descriptor_reserve(soft), 16U);
  limit.set(soft);
  EXPECT_EQ(descriptors_exhausted_for_a_ward(DescriptorCount::kBelowLowestFree), std::nullopt);
  EXPECT_EQ(descriptors_exhausted_for_a_ward(DescriptorCount::kEveryOpen), too_many_open_files());
  for (const int fd : held) {
    ::close(fd);
  }
  EXPECT_EQ(descriptors_exhausted_for_a_ward(DescriptorCount::kEveryOpen), std::nullopt);
}

TEST(OpenFileLimit, KnowsRunningOutOfDescriptorsFromOtherErrors) {
  namespace asio = boost::asio;
  struct Case {
    std::error_code error;
    bool out_of_descriptors;
  };
  const Case cases[] = {
      {std::error_code(EMFILE, std::system_category()), true},
      {std::error_code(ENFILE, std::system_category()), true},
      {std::make_error_code(std::errc::too_many_files_open), true},
      {std::make_error_code(std::errc::too_many_files_open_in_system), true},
      // As the listeners get them from asio.
      {boost::system::error_code(asio::error::no_descriptors), true},
      {boost::system::error_code(ENFILE, boost::system::system_category()), true},
      {std::error_code(EAGAIN, std::system_category()), false},
      {boost::system::error_code(asio::error::connection_aborted), false},
      {std::error_code(), false},
      // The same number in another category means something else.
      {std::error_code(EMFILE, std::future_category()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_out_of_descriptors(c.error), c.out_of_descriptors) << c.error.message();
  }
  EXPECT_TRUE(is_out_of_descriptors(EMFILE));
  EXPECT_TRUE(is_out_of_descriptors(ENFILE));
  EXPECT_FALSE(is_out_of_descriptors(ENOMEM));
}

TEST(OutOfDescriptorsWarning, WarnsAtMostOnceAMinuteAndCountsWhatItLeftOut) {
  SoftLimit limit;
  limit.set(1024);
  const LogCapture log;
  OutOfDescriptorsWarning warning("websocket server refused a connection");
  const auto start = OutOfDescriptorsWarning::Clock::time_point() + std::chrono::hours(1);
  warning.refused(start);
  for (int i = 1; i <= 5; ++i) {
    warning.refused(start + std::chrono::seconds(10 * i));  // the last at 50 s
  }
  warning.refused(start + std::chrono::seconds(60));
  warning.refused(start + std::chrono::seconds(61));
  EXPECT_EQ(log.lines().size(), 2U);
  EXPECT_TRUE(log.contains(
      "warning websocket server refused a connection: too many open files (limit 1024)"));
  EXPECT_TRUE(log.contains("warning websocket server refused a connection: too many open files "
                           "(limit 1024) (6 refusals since the last warning)"));
}

// A listening socket on a free loopback port, and a client already connected to it.
struct PendingConnection {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

  PendingConnection() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener, 8), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
  }
  ~PendingConnection() {
    ::close(client);
    ::close(listener);
  }
  PendingConnection(const PendingConnection&) = delete;
  PendingConnection& operator=(const PendingConnection&) = delete;

  // Everything the client receives until the listener's side closes.
  std::string received() const {
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
};

TEST(SpareDescriptor, TurnsAWaitingConnectionAwayWhenNoDescriptorIsLeft) {
  SoftLimit limit;
  SpareDescriptor spare;
  const PendingConnection pending;
  const auto send_request = [&pending] {
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(pending.client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  };
  send_request();

  limit.exhaust();
  ASSERT_LT(::accept4(pending.listener, nullptr, nullptr, SOCK_CLOEXEC), 0);
  ASSERT_EQ(errno, EMFILE) << "the limit did not bite";
  EXPECT_TRUE(spare.turn_away(pending.listener, "refused\n"));
  // Nothing else waiting: returns at once, even on a listener out of descriptors.
  EXPECT_FALSE(spare.turn_away(pending.listener, "refused\n"));
  // The spare was taken back: the limit still bites for anyone else.
  EXPECT_LT(::dup(0), 0);
  limit.restore();

  // The client reads the answer and an orderly end, not a reset.
  EXPECT_EQ(pending.received(), "refused\n");
}

// Clients and trackers leave the last descriptors to the gateway's own files: a connection
// accepted on one of them is answered and closed, one just below them is kept.
TEST(SavingReserve, AConnectionOnTheLastDescriptorsIsTurnedAway) {
  boost::asio::io_context io;
  OutOfDescriptorsWarning warning("test listener refused a connection");
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "below the reserve" : "in the reserve");
    const SoftLimit limit;
    const PendingConnection pending;
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    limit.set(static_cast<rlim_t>(lowest_free) + kSavingDescriptors + (kept ? 1 : 0));
    const int accepted = ::accept4(pending.listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_EQ(accepted, lowest_free);
    boost::asio::ip::tcp::socket socket(io);
    socket.assign(boost::asio::ip::tcp::v4(), accepted);
    const LogCapture log;
    EXPECT_EQ(turned_away_from_saving_reserve(socket, warning, "refused\n"), !kept);
    limit.restore();
    if (kept) {
      EXPECT_TRUE(socket.is_open());
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_FALSE(socket.is_open());
      EXPECT_EQ(pending.received(), "refused\n");
      EXPECT_TRUE(log.has(spdlog::level::warn, "test listener refused a connection: too many open files"));
    }
  }
}

}  // namespace
}  // namespace veltraxon::gateway

// The relay connection on a real socket, against a local websocket server that
// plays the relay: the waits between reconnections (on real time, with loose
// bounds), a stop while the relay closes, ending a connection from the client,
// text frames over the protocol's limit, a relay that stops reading, the alarm,
// and a name look-up that is never answered.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include "boost_quiet/beast.h"
#include "strelix/websocket.h"

namespace strelix {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Takes websocket connections one at a time; each is held for the time its
// script says (0: closed at once) and then closed by the server. Connections
// beyond the script are held until the relay goes.
class ScriptedRelay {
 public:
  // What the relay does with one connection.
  struct Conduct {
    std::chrono::milliseconds hold;
    std::string first_text = {};   // sent as one text frame at once, when not empty
    std::size_t first_binary = 0;  // the size of a binary frame sent at once, when not 0
    bool reads = true;             // false: reads nothing, so pings go unanswered
  };

  explicit ScriptedRelay(std::vector<std::chrono::milliseconds> holds) : ScriptedRelay(Conducts(holds)) {}
  explicit ScriptedRelay(std::vector<Conduct> script) : script_(std::move(script)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    asio::co_spawn(io_, Serve(), asio::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~ScriptedRelay() {
    io_.stop();
    thread_.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }

  // When each connection was accepted, and when the server began to close it.
  std::vector<Clock::time_point> accepted() {
    const std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::vector<Clock::time_point> closed() {
    const std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  asio::awaitable<void> Serve() {
    for (std::size_t i = 0;; ++i) {
      boost::system::error_code error;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      auto stream = std::make_shared<ws::stream<tcp::socket>>(std::move(socket));
      co_await stream->async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error) continue;
      {
        const std::lock_guard lock(mutex_);
        accepted_.push_back(Clock::now());
      }
      const Conduct conduct = i < script_.size() ? script_[i] : Conduct{std::chrono::hours(1)};
      if (!conduct.first_text.empty()) {
        stream->text(true);
        co_await stream->async_write(asio::buffer(conduct.first_text),
                                     asio::redirect_error(asio::use_awaitable, error));
      }
      if (conduct.first_binary > 0) {
        stream->binary(true);
        const std::string frame(conduct.first_binary, 'b');
        co_await stream->async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, error));
      }
      auto hold = std::make_shared<asio::steady_timer>(io_);
      hold->expires_after(conduct.hold);
      if (conduct.reads) {
        // Reads meanwhile, so that a close from the client is answered at once and ends the hold.
        asio::co_spawn(
            io_,
            [stream, hold]() -> asio::awaitable<void> {
              beast::flat_buffer buffer;
              boost::system::error_code read_error;
              while (!read_error) {
                co_await stream->async_read(buffer, asio::redirect_error(asio::use_awaitable, read_error));
                buffer.clear();
              }
              hold->cancel();
            },
            asio::detached);
      }
      co_await hold->async_wait(asio::redirect_error(asio::use_awaitable, error));
      {
        // Before the close goes out: the client cannot see it any earlier.
        const std::lock_guard lock(mutex_);
        closed_.push_back(Clock::now());
      }
      if (stream->is_open()) {
        co_await stream->async_close(ws::close_code::normal, asio::redirect_error(asio::use_awaitable, error));
      }
    }
  }

  static std::vector<Conduct> Conducts(const std::vector<std::chrono::milliseconds>& holds) {
    std::vector<Conduct> script;
    for (const auto hold : holds) script.push_back(Conduct{hold});
    return script;
  }

  const std::vector<Conduct> script_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::mutex mutex_;
  std::vector<Clock::time_point> accepted_;
  std::vector<Clock::time_point> closed_;
  std::jthread thread_;
};

// The socket's events as the test sees them; `on_open` may act on the socket.
class Events {
 public:
  void Add(const SocketEvent& event) {
    {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  // Waits for `count` events of the kind; false after 10 s.
  bool WaitFor(SocketEvent::Kind kind, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return Count(kind) >= count; });
  }
  std::vector<std::string> TextsOf(SocketEvent::Kind kind) {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const SocketEvent& event : events_) {
      if (event.kind == kind) texts.push_back(event.text);
    }
    return texts;
  }

 private:
  std::size_t Count(SocketEvent::Kind kind) const {
    std::size_t n = 0;
    for (const SocketEvent& event : events_) n += event.kind == kind ? 1 : 0;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SocketEvent> events_;
};

SocketSettings TestSettings(const std::string& url) {
  SocketSettings settings;
  settings.url = url;
  settings.ping_interval_seconds = 0;
  settings.min_wait_ms = 100;
  settings.max_wait_ms = 10000;
  settings.held_for = 300ms;
  return settings;
}

// Connections that end before they are welcomed, or are welcomed but dropped
// early, double the wait; one welcomed and held starts it over.
TEST(WebSocketReconnection, WaitsGrowUntilAConnectionIsWelcomedAndHeld) {
  struct Connection {
    std::chrono::milliseconds hold;
    bool welcome;
    std::chrono::milliseconds wait_after;  // before the next connection
  };
  const std::vector<Connection> script = {
      {0ms, false, 100ms},  {0ms, false, 200ms}, {0ms, false, 400ms},
      {500ms, true, 100ms},                     // held past held_for: the waits start over
      {0ms, true, 200ms},   {0ms, true, 400ms},  // welcomed, but dropped at once: a failure like any other
      {0ms, false, 800ms},  {0ms, false, 0ms},  // closed by the relay as the client stops: the closing handshakes may
                                                // cross
  };
  std::vector<std::chrono::milliseconds> holds;
  for (const Connection& c : script) holds.push_back(c.hold);
  ScriptedRelay relay(holds);

  Events events;
  WebSocket socket(TestSettings(relay.url()));
  std::size_t opened = 0;
  socket.Start([&](SocketEvent event) {
    if (event.kind == SocketEvent::Kind::kOpen && opened < script.size() && script[opened++].welcome) {
      socket.MarkWelcomed();
    }
    events.Add(event);
  });
  ASSERT_TRUE(events.WaitFor(SocketEvent::Kind::kOpen, script.size()));
  const Clock::time_point stopping = Clock::now();
  socket.Stop(1000, "Normal closure");
  EXPECT_LT(Clock::now() - stopping, 5s) << "a stop ends within its grace time";

  const auto accepted = relay.accepted();
  const auto closed = relay.closed();
  ASSERT_GE(accepted.size(), script.size());
  ASSERT_GE(closed.size(), script.size() - 1);
  for (std::size_t i = 0; i + 1 < script.size(); ++i) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(accepted[i + 1] - closed[i]);
    const std::chrono::milliseconds expected = script[i].wait_after;
    // Loose: a busy machine adds to each wait, never takes from it.
    EXPECT_GE(waited, expected) << "after connection " << i;
    EXPECT_LT(waited, expected + 900ms) << "after connection " << i;
  }
}

// The relay's text frames are a few hundred bytes; one over the limit ends the
// connection before it is read whole. Binary frames carry the peers' messages
// and may be far larger.
TEST(WebSocketFrames, ATextFrameOverTheLimitEndsTheConnection) {
  struct Case {
    const char* name;
    ScriptedRelay::Conduct conduct;
    SocketEvent::Kind first;  // the first event after the open
    std::string text;         // of that event, for a close
  };
  const std::string limit_text(kMaxTextFrameBytes, 't');
  const Case cases[] = {
      {"a text frame at the limit", {10s, limit_text}, SocketEvent::Kind::kText, limit_text},
      {"a text frame over it", {10s, limit_text + "t"}, SocketEvent::Kind::kClose,
       "protocol error: the relay sent a text frame over 65536 bytes"},
      {"16 MiB of text", {10s, std::string(16 * 1024 * 1024, 't')}, SocketEvent::Kind::kClose,
       "protocol error: the relay sent a text frame over 65536 bytes"},
      {"a binary frame of 1 MiB", {10s, "", 1024 * 1024}, SocketEvent::Kind::kBinary, ""},
  };
  for (const Case& c : cases) {
    ScriptedRelay relay({c.conduct});
    Events events;
    WebSocket socket(TestSettings(relay.url()));
    std::vector<SocketEvent> seen;
    std::mutex seen_mutex;
    socket.Start([&](SocketEvent event) {
      if (event.kind != SocketEvent::Kind::kOpen) {
        const std::lock_guard lock(seen_mutex);
        if (seen.empty()) seen.push_back(event);
      }
      events.Add(event);
    });
    ASSERT_TRUE(events.WaitFor(c.first, 1)) << c.name;
    socket.Stop(1000, "Normal closure");
    const std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen.size(), 1U) << c.name;
    EXPECT_EQ(seen[0].kind, c.first) << c.name;
    EXPECT_EQ(seen[0].text, c.text) << c.name;
    if (c.first == SocketEvent::Kind::kBinary) {
      EXPECT_EQ(seen[0].binary.size(), c.conduct.first_binary) << c.name;
    }
  }
}

// What is written must be taken: a relay that reads on (and so answers the
// pings that follow the writes) keeps the connection however long the client
// writes; one that stops reading is left once the write limit has passed.
TEST(WebSocketWrites, ARelayThatTakesNothingWrittenIsLeftAfterTheWriteLimit) {
  struct Case {
    const char* name;
    bool relay_reads;
  };
  for (const Case c : {Case{"a relay that reads", true}, Case{"a relay that stops reading", false}}) {
    ScriptedRelay relay({ScriptedRelay::Conduct{10s, "", 0, c.relay_reads}});
    SocketSettings settings = TestSettings(relay.url());
    settings.ping_interval_seconds = 30;  // the keepalive never comes into it
    settings.write_limit = 600ms;
    Events events;
    WebSocket socket(settings);
    socket.Start([&](SocketEvent event) { events.Add(event); });
    ASSERT_TRUE(events.WaitFor(SocketEvent::Kind::kOpen, 1)) << c.name;
    const Clock::time_point writing = Clock::now();
    // Writes for over twice the limit, or until the connection ends.
    while (Clock::now() - writing < 1500ms && events.TextsOf(SocketEvent::Kind::kClose).empty()) {
      socket.SendText(R"({"type":"ping"})");
      std::this_thread::sleep_for(50ms);
    }
    const auto closes = events.TextsOf(SocketEvent::Kind::kClose);
    if (c.relay_reads) {
      EXPECT_TRUE(closes.empty()) << c.name << ": " << closes.at(0);
    } else {
      ASSERT_EQ(closes.size(), 1U) << c.name;
      EXPECT_EQ(closes[0], "Write timeout: the relay took nothing written for 600 ms");
      EXPECT_GE(Clock::now() - writing, 600ms) << c.name;
    }
    socket.Stop(1000, "Normal closure");
  }
}

TEST(WebSocketReconnection, EndConnectionClosesWithItsReasonAndConnectsAgain) {
  ScriptedRelay relay({10s, 10s});
  Events events;
  WebSocket socket(TestSettings(relay.url()));
  bool ended = false;
  socket.Start([&](SocketEvent event) {
    events.Add(event);
    if (event.kind == SocketEvent::Kind::kOpen && !ended) {
      ended = true;
      socket.EndConnection("no welcome in time");
    }
  });
  ASSERT_TRUE(events.WaitFor(SocketEvent::Kind::kOpen, 2));
  EXPECT_EQ(events.TextsOf(SocketEvent::Kind::kClose).at(0), "no welcome in time");
  socket.Stop(1000, "Normal closure");
}

// A resolver that answers only once the test releases it (with a port where
// nothing listens); it notes the name of each thread that asked it.
class HeldResolver {
 public:
  LookupAnswer Resolve() {
    std::unique_lock lock(mutex_);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    askers_.emplace_back(name);
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return {{tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1)}, ""};
  }
  bool WaitAsked(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return askers_.size() >= count; });
  }
  void Release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::vector<std::string> askers() {
    const std::lock_guard lock(mutex_);
    return askers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> askers_;
  bool released_ = false;
};

// A name server that never answers holds up neither the next attempt nor a
// stop: the look-up runs on a thread of its own and is left behind.
TEST(WebSocketLookUp, AnUnansweredLookUpEndsAtTheDeadlineAndHoldsUpNoStop) {
  // Shared with the look-up threads, which outlive the socket.
  const auto resolver = std::make_shared<HeldResolver>();
  SocketSettings settings = TestSettings("ws://relay.example:8080/ws");
  settings.handshake_timeout = 1s;
  Events events;
  WebSocket socket(settings, [resolver](const std::string&, const std::string&) { return resolver->Resolve(); });
  socket.Start([&](SocketEvent event) { events.Add(event); });
  ASSERT_TRUE(events.WaitFor(SocketEvent::Kind::kError, 1));
  EXPECT_EQ(events.TextsOf(SocketEvent::Kind::kError).at(0),
            "opening handshake with relay.example:8080 timed out after 1 s");
  ASSERT_TRUE(resolver->WaitAsked(2)) << "the next attempt looks the name up again";

  const Clock::time_point stopping = Clock::now();
  socket.Stop(1000, "Normal closure");
  EXPECT_LT(Clock::now() - stopping, 2s);
  resolver->Release();
  EXPECT_EQ(resolver->askers(), (std::vector<std::string>{"strelix-lookup", "strelix-lookup"}));
}

TEST(WebSocketAlarm, GoesOffOnceAtTheTimeGivenAndCanBeCancelled) {
  ScriptedRelay relay({5s});
  Events events;
  WebSocket socket(TestSettings(relay.url()));
  socket.Start([&](SocketEvent event) { events.Add(event); });
  socket.WakeAt(Clock::now() + 10s);
  socket.WakeAt(Clock::time_point::max());  // cancelled
  const Clock::time_point asked = Clock::now();
  socket.WakeAt(asked + 50ms);
  ASSERT_TRUE(events.WaitFor(SocketEvent::Kind::kTimer, 1));
  EXPECT_GE(Clock::now(), asked + 50ms);
  socket.Stop(1000, "Normal closure");
  EXPECT_EQ(events.TextsOf(SocketEvent::Kind::kTimer).size(), 1U);
}

}  // namespace
}  // namespace strelix

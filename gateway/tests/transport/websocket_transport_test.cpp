// The websocket transport through real connections: ids, roles, frames both ways, the buffered
// limit, the inbound size limit, the Origin check, parallel clients and blocking handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "raw_ws_client.h"
#include "transport/websocket_transport.h"
#include "wait_for.h"
#include "ws_test_client.h"

namespace veltraxon::gateway {
namespace {

using test_rig::LogCapture;
using test_rig::RawWsClient;
using test_rig::wait_for;
using test_rig::WsTestClient;
using Bytes = std::vector<std::uint8_t>;
using ClientId = Transport::ClientId;
using namespace std::chrono_literals;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `size` bytes that differ from frame to frame: `index` in the first four (when they fit), then a
// pattern that depends on it.
Bytes numbered_frame(std::uint32_t index, std::size_t size) {
  Bytes frame(size);
  for (std::size_t i = 0; i < size; ++i) {
    frame[i] = i < 4 ? static_cast<std::uint8_t>(index >> (8 * i))
                     : static_cast<std::uint8_t>(index * 31 + i);
  }
  return frame;
}

WsTestClient::Options with_target(std::string target) {
  WsTestClient::Options options;
  options.target = std::move(target);
  return options;
}

WsTestClient::Options with_origin(std::string origin) {
  WsTestClient::Options options;
  options.origin = std::move(origin);
  return options;
}

// A client that never reads, with a small receive buffer so that it backs up soon.
WsTestClient::Options not_reading() {
  WsTestClient::Options options;
  options.read = false;
  options.receive_buffer = 4096;
  return options;
}

// What the transport reported, per client and in order.
class Recorder {
 public:
  void connected(ClientId id) {
    const std::lock_guard lock(mutex_);
    connected_.push_back(id);
    events_[id].push_back("open");
  }
  void received(ClientId id, const Bytes& frame) {
    const std::lock_guard lock(mutex_);
    frames_[id].push_back(frame);
    events_[id].push_back("frame");
  }
  void disconnected(ClientId id) {
    const std::lock_guard lock(mutex_);
    disconnected_.push_back(id);
    events_[id].push_back("close");
  }

  std::vector<ClientId> connected() const {
    const std::lock_guard lock(mutex_);
    return connected_;
  }
  std::vector<ClientId> disconnected() const {
    const std::lock_guard lock(mutex_);
    return disconnected_;
  }
  std::vector<Bytes> frames(ClientId id) const {
    const std::lock_guard lock(mutex_);
    const auto it = frames_.find(id);
    return it == frames_.end() ? std::vector<Bytes>{} : it->second;
  }
  std::vector<std::string> events(ClientId id) const {
    const std::lock_guard lock(mutex_);
    const auto it = events_.find(id);
    return it == events_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ClientId> connected_;
  std::vector<ClientId> disconnected_;
  std::map<ClientId, std::vector<Bytes>> frames_;
  std::map<ClientId, std::vector<std::string>> events_;
};

class WebsocketTransportTest : public ::testing::Test {
 protected:
  // Declared first: outlives the transport, whose threads log and call back until it is gone.
  LogCapture log;
  Recorder recorder;
  std::function<void(ClientId, const Bytes&)> on_frame;  // extra work on receipt, set before start
  WebsocketTransport transport;

  explicit WebsocketTransportTest(WebsocketSettings settings = {"127.0.0.1", 0})
      : transport(std::move(settings)) {}

  void SetUp() override {
    transport.on_connect([this](ClientId id) { recorder.connected(id); });
    transport.on_receive([this](ClientId id, const Bytes& frame) {
      recorder.received(id, frame);
      if (on_frame) on_frame(id, frame);
    });
    transport.on_disconnect([this](ClientId id) { recorder.disconnected(id); });
  }

  void start() {
    transport.start();
    ASSERT_TRUE(transport.is_running());
  }

  // Connects a client and waits until the transport has given it its id.
  std::pair<std::unique_ptr<WsTestClient>, ClientId> connect(WsTestClient::Options options = {}) {
    const auto before = recorder.connected().size();
    auto client = std::make_unique<WsTestClient>(transport.port(), std::move(options));
    EXPECT_TRUE(wait_for([&] { return recorder.connected().size() > before; }));
    const auto ids = recorder.connected();
    return {std::move(client), ids.empty() ? 0 : ids.back()};
  }

  bool disconnected(ClientId id) const {
    const auto ids = recorder.disconnected();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

TEST_F(WebsocketTransportTest, IdsCountFromOneAndAreNeverReused) {
  start();
  auto [first, id1] = connect();
  auto [second, id2] = connect();
  EXPECT_EQ(id1, 1u);
  EXPECT_EQ(id2, 2u);

  first->close();
  ASSERT_TRUE(wait_for([&] { return disconnected(1); }));
  EXPECT_EQ(transport.role(1), Transport::ClientRole::Viewer) << "a closed client has no role";

  auto [third, id3] = connect();
  EXPECT_EQ(id3, 3u);
  EXPECT_TRUE(log.has(spdlog::level::info, "client 1 disconnected"));
}

TEST_F(WebsocketTransportTest, RoleComesFromTheQueryOfTheRequestTarget) {
  start();
  auto [viewer, viewer_id] = connect(with_target("/?x=1&role=viewer"));
  auto [op, operator_id] = connect(with_target("/?role=VIEWER"));
  EXPECT_EQ(transport.role(viewer_id), Transport::ClientRole::Viewer);
  EXPECT_EQ(transport.role(operator_id), Transport::ClientRole::Operator);
  EXPECT_TRUE(log.has(spdlog::level::info, "client 1 connected from 127.0.0.1 as viewer"));
  EXPECT_TRUE(log.has(spdlog::level::info, "client 2 connected from 127.0.0.1 as operator"));
}

TEST_F(WebsocketTransportTest, BinaryFramesArriveAfterTheConnectCallbackAndTextFramesAreIgnored) {
  start();
  auto [client, id] = connect();
  client->send_text("not a frame");
  client->send_binary(bytes_of("one"));
  client->send_binary({});
  ASSERT_TRUE(wait_for([&] { return recorder.frames(id).size() == 2; }));

  EXPECT_EQ(recorder.frames(id), (std::vector<Bytes>{bytes_of("one"), Bytes{}}));
  EXPECT_EQ(recorder.events(id), (std::vector<std::string>{"open", "frame", "frame"}));
  EXPECT_EQ(log.count(spdlog::level::warn, "ignoring non-binary frame from a client"), 1u);
  EXPECT_FALSE(disconnected(id));
}

TEST_F(WebsocketTransportTest, SendReachesOneClientAndBroadcastReachesAll) {
  start();
  auto [a, id_a] = connect();
  auto [b, id_b] = connect();

  transport.send(id_a, bytes_of("to a"));
  transport.broadcast(bytes_of("to all"));
  // Frames made once for everybody, in their order.
  const std::vector<Transport::SharedFrame> shared{std::make_shared<const Bytes>(bytes_of("one")),
                                                   std::make_shared<const Bytes>(bytes_of("two"))};
  transport.broadcast_frames(shared);
  ASSERT_TRUE(wait_for([&] { return a->frame_count() == 4 && b->frame_count() == 3; }));
  EXPECT_EQ(a->frames()[0].bytes, bytes_of("to a"));
  EXPECT_TRUE(a->frames()[0].binary);
  EXPECT_EQ(a->frames()[1].bytes, bytes_of("to all"));
  EXPECT_EQ(b->frames()[0].bytes, bytes_of("to all"));
  for (const auto* client : {a.get(), b.get()}) {
    const auto frames = client->frames();
    EXPECT_EQ(frames[frames.size() - 2].bytes, bytes_of("one"));
    EXPECT_EQ(frames.back().bytes, bytes_of("two"));
  }

  log.clear();
  transport.send(99, bytes_of("nobody"));
  transport.disconnect(99);
  EXPECT_EQ(transport.role(99), Transport::ClientRole::Viewer);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(WebsocketTransportTest, NothingHappensWithoutClientsOrBeforeStart) {
  transport.send(1, bytes_of("x"));
  transport.broadcast(bytes_of("x"));
  transport.disconnect(1);
  transport.stop();
  start();
  transport.broadcast(bytes_of("x"));
  EXPECT_EQ(log.count(spdlog::level::warn) + log.count(spdlog::level::err), 0u);

  // Whether anyone listens, as the publishing loop asks before making its frames.
  EXPECT_FALSE(transport.has_clients());
  auto [client, id] = connect();
  EXPECT_TRUE(transport.has_clients());
  client->close();
  ASSERT_TRUE(wait_for([&] { return disconnected(id); }));
  EXPECT_FALSE(transport.has_clients());
}

// Frames queued together are written together: every length form of a frame header (7, 16 and 64
// bits) and payloads small and large, side by side, each arrive whole and in order, then the close.
TEST_F(WebsocketTransportTest, DisconnectClosesWithStatus1000AfterQueuedFrames) {
  start();
  auto [client, id] = connect();
  const std::vector<std::size_t> sizes = {0,     1,     125,   126,   127,       65535, 65536, 3,
                                          16384, 16385, 16383, 70000, 1'048'576, 200,   0,     5};
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    sent.push_back(numbered_frame(static_cast<std::uint32_t>(i), sizes[i]));
    transport.send(id, sent.back());
  }
  transport.disconnect(id);
  ASSERT_TRUE(wait_for([&] { return client->closed_with().has_value(); }));
  EXPECT_EQ(client->closed_with(), 1000);
  const auto received = client->frames();
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(received[i].binary) << i;
    EXPECT_EQ(received[i].bytes, sent[i]) << "frame " << i << " of " << sizes[i] << " bytes";
  }
  EXPECT_TRUE(wait_for([&] { return disconnected(id); }));
}

// The pong the websocket layer owes a ping shares the connection with a steady stream of frames:
// it comes back, and no frame is cut by it.
TEST_F(WebsocketTransportTest, PingsAreAnsweredInTheMiddleOfAStreamOfFrames) {
  constexpr std::size_t kPings = 20;
  start();
  auto [client, id] = connect();
  std::atomic<bool> pinged{false};
  std::jthread pinger([&] {
    for (std::size_t answered = 1; answered <= kPings; ++answered) {
      client->ping();
      if (!wait_for([&] { return client->pongs() >= answered; })) break;
    }
    pinged.store(true);
  });

  std::vector<Bytes> sent;
  while (!pinged.load()) {
    for (int i = 0; i < 50; ++i) {
      const auto index = static_cast<std::uint32_t>(sent.size());
      sent.push_back(numbered_frame(index, index % 7 == 0 ? 20'000 : 40 + index % 300));
      transport.send(id, sent.back());
    }
    ASSERT_TRUE(wait_for([&] { return client->frame_count() == sent.size(); }));
  }
  pinger.join();
  EXPECT_EQ(client->pongs(), kPings);
  const auto received = client->frames();
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(received[i].bytes, sent[i]) << "frame " << i;
  }
  EXPECT_FALSE(disconnected(id));
}

// On the wire, when a client closes while many frames still wait for it (more than the socket's
// buffers hold): the answer to its close (1000) comes after whole frames, in order, and nothing
// follows it; the connection then ends and is reported.
TEST_F(WebsocketTransportTest, TheAnswerToAClientsCloseIsTheLastFrameOnTheWire) {
  start();
  RawWsClient raw(transport.port(), 4096);
  ASSERT_TRUE(wait_for([&] { return recorder.connected().size() == 1; }));
  const ClientId id = recorder.connected().back();
  constexpr std::uint32_t kFrames = 600;
  const auto size_of = [](std::uint32_t index) -> std::size_t {
    return index % 5 == 0 ? 300 : 30'000;
  };
  for (std::uint32_t index = 0; index < kFrames; ++index) {
    transport.send(id, numbered_frame(index, size_of(index)));
  }
  raw.send_close(1000);

  std::vector<RawWsClient::Frame> frames;
  while (auto frame = raw.next_frame()) {
    frames.push_back(std::move(*frame));
  }
  EXPECT_TRUE(raw.ended()) << "the server ends the connection after its answer";
  ASSERT_FALSE(frames.empty());
  const auto& close = frames.back();
  EXPECT_EQ(close.first_byte, 0x88) << "the last frame is the close frame, after "
                                    << frames.size() - 1 << " others";
  EXPECT_EQ(close.payload.size() >= 2 ? (close.payload[0] << 8) | close.payload[1] : 0, 1000);
  ASSERT_LE(frames.size() - 1, kFrames);
  for (std::uint32_t index = 0; index + 1 < frames.size(); ++index) {
    ASSERT_EQ(frames[index].first_byte, 0x82) << index;
    ASSERT_FALSE(frames[index].masked) << index;
    ASSERT_EQ(frames[index].payload, numbered_frame(index, size_of(index))) << index;
  }
  EXPECT_TRUE(wait_for([&] { return disconnected(id); }));
}

TEST_F(WebsocketTransportTest, AClientThatStopsReadingIsDisconnectedPastTheLimitWhileAReaderStays) {
  start();
  auto [reader, reader_id] = connect();
  auto [stalled, stalled_id] = connect(not_reading());

  // Paced like the publishing loop: each frame is broadcast once the reading client has it, so only
  // the stalled client falls behind (by the kernel's buffers first, then the transport's queue).
  const Bytes frame(256 * 1024, 0x5a);
  std::size_t sent = 0;
  while (!log.has(spdlog::level::warn, "disconnecting a client with") && sent < 400) {
    transport.broadcast(frame);
    ++sent;
    ASSERT_TRUE(wait_for([&] { return reader->frame_count() == sent; })) << sent;
  }
  ASSERT_TRUE(log.has(spdlog::level::warn, "(limit 4194304)")) << "after " << sent << " frames";
  // The closing handshake cannot get through to a client that does not read: the wait is bounded.
  ASSERT_TRUE(wait_for([&] { return disconnected(stalled_id); }, 15s));
  EXPECT_FALSE(disconnected(reader_id));
  EXPECT_EQ(transport.role(reader_id), Transport::ClientRole::Operator);

  transport.broadcast(frame);
  EXPECT_TRUE(wait_for([&] { return reader->frame_count() == sent + 1; }));
  for (const auto& line : log.lines()) {
    if (line.text.starts_with("disconnecting a client with ")) {
      const auto buffered = std::stoull(line.text.substr(28));
      EXPECT_GT(buffered, WebsocketTransport::kBufferedLimit) << line.text;
    }
  }
}

// Answers to a client's own requests count against the same limit as broadcasts: a client that
// sends and never reads is closed once too much waits for it, and a reader is not.
TEST_F(WebsocketTransportTest, AnswersToAClientThatStopsReadingCountAgainstTheSameLimit) {
  const Bytes answer(256 * 1024, 0x5a);
  on_frame = [&](ClientId id, const Bytes&) { transport.send(id, answer); };
  start();
  auto [reader, reader_id] = connect();
  auto [stalled, stalled_id] = connect(not_reading());

  for (int sent = 0; sent < 400 && !disconnected(stalled_id); ++sent) {
    try {
      stalled->send_binary(bytes_of("request"));
    } catch (const std::runtime_error&) {
      break;  // closed by the gateway meanwhile
    }
  }
  ASSERT_TRUE(wait_for([&] { return disconnected(stalled_id); }, 15s));
  EXPECT_TRUE(log.has(spdlog::level::warn, "disconnecting a client with "));
  for (int i = 0; i < 40; ++i) {
    reader->send_binary(bytes_of("request"));
  }
  EXPECT_TRUE(wait_for([&] { return reader->frame_count() == 40; }));
  EXPECT_FALSE(disconnected(reader_id));
}

// One byte over the limit or megabytes over it: the same close and the same line, and nothing of
// the message handed on; the client's close comes through the rest of what it sent, so the close
// code reaches it. (This client sends messages in frames of 4 KiB: the line names the size when the
// limit falls in the last frame, otherwise what had arrived by then.)
TEST_F(WebsocketTransportTest, FramesOverOneMebibyteCloseWith1009AndExactlyOneMebibyteIsHandedOn) {
  start();
  auto [reader, reader_id] = connect();
  const Bytes limit(kMaxInboundFrameBytes, 0x01);
  reader->send_binary(limit);
  ASSERT_TRUE(wait_for([&] { return recorder.frames(reader_id).size() == 1; }));
  EXPECT_EQ(recorder.frames(reader_id)[0], limit);

  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {kMaxInboundFrameBytes + 1, "(1048577 bytes > 1048576 limit), disconnecting"},
      {kMaxInboundFrameBytes + 2, "(1048578 bytes > 1048576 limit), disconnecting"},
      {3 * kMaxInboundFrameBytes, " bytes > 1048576 limit), disconnecting"},
  };
  for (const auto& [size, line] : cases) {
    auto [client, id] = connect();
    try {
      client->send_binary(Bytes(size, 0x02));
    } catch (const std::runtime_error&) {
      // The client's own websocket layer may abandon the rest of the message once the close is in.
    }
    ASSERT_TRUE(wait_for([&] { return disconnected(id); })) << size;
    EXPECT_TRUE(recorder.frames(id).empty()) << size;
    ASSERT_TRUE(wait_for([&] { return client->closed_with().has_value(); })) << size;
    EXPECT_EQ(client->closed_with(), 1009) << size;
    EXPECT_TRUE(log.has(spdlog::level::warn,
                        "client " + std::to_string(id) + " sent an oversized frame (")) << size;
    EXPECT_TRUE(log.has(spdlog::level::warn, line)) << size;
  }
  EXPECT_FALSE(disconnected(reader_id));
}

// With an idle time of 2 s.
class WebsocketTransportIdleTest : public WebsocketTransportTest {
 protected:
  WebsocketTransportIdleTest() : WebsocketTransportTest({"127.0.0.1", 0, false, 2s}) {}
};

// A client that answers pings stays however long it is quiet, one that does not is closed, and one
// whose frame is being handled for longer than the idle time is not expected to answer meanwhile.
TEST_F(WebsocketTransportIdleTest, QuietClientsArePingedAndClosedOnlyWhenTheyStopAnswering) {
  std::promise<void> release;
  const std::shared_future<void> released(release.get_future());
  on_frame = [&](ClientId, const Bytes& frame) {
    if (frame == bytes_of("block")) released.wait_for(20s);
  };
  start();
  auto [answering, answering_id] = connect();
  auto [busy, busy_id] = connect();
  busy->send_binary(bytes_of("block"));
  ASSERT_TRUE(wait_for([&] { return recorder.frames(busy_id).size() == 1; }));
  // Two silent clients in turn: by the time the second is closed, the handler has been busy for
  // longer than an idle time.
  for (int round = 0; round < 2; ++round) {
    auto [silent, silent_id] = connect(not_reading());
    ASSERT_TRUE(wait_for([&] { return disconnected(silent_id); }, 10s)) << round;
    EXPECT_TRUE(log.has(spdlog::level::warn,
                        "client " + std::to_string(silent_id) +
                            " did not answer a ping within 1 s; closing its connection"));
  }
  release.set_value();
  busy->send_binary(bytes_of("after"));
  ASSERT_TRUE(wait_for([&] { return recorder.frames(busy_id).size() == 2; }));
  EXPECT_FALSE(disconnected(busy_id));
  EXPECT_FALSE(disconnected(answering_id));
}

// A long series for one client (a snapshot) sent paced is made as the client reads it: a reader gets
// all of it, many times the limit, while for a client that reads nothing only a little is made
// before it is closed: by its unanswered pings while the series is its connect event, or, while it
// is the answer to a frame (when nothing is read from the client), once the client has taken
// nothing for the idle time.
TEST_F(WebsocketTransportIdleTest, APacedSeriesIsMadeAsTheClientReadsIt) {
  constexpr std::uint32_t kFrames = 128;  // 32 MiB
  constexpr std::size_t kFrameSize = 256 * 1024;
  std::mutex mutex;
  std::map<ClientId, std::uint32_t> made;
  std::set<ClientId> done;
  const auto send_series = [&](ClientId id) {
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      {
        const std::lock_guard lock(mutex);
        ++made[id];
      }
      if (!transport.wait_for_room(id)) {
        break;
      }
      transport.send(id, numbered_frame(i, kFrameSize));
    }
    const std::lock_guard lock(mutex);
    done.insert(id);
  };
  const auto made_for = [&](ClientId id) {
    const std::lock_guard lock(mutex);
    return made[id];
  };
  const auto is_done = [&](ClientId id) {
    const std::lock_guard lock(mutex);
    return done.count(id) > 0;
  };
  transport.on_connect([&](ClientId id) {
    recorder.connected(id);
    if (id != 3) send_series(id);
  });
  on_frame = [&](ClientId id, const Bytes&) { send_series(id); };
  start();

  auto [reader, reader_id] = connect();
  ASSERT_TRUE(wait_for([&] { return reader->frame_count() == kFrames; }, 30s));
  const auto frames = reader->frames();
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(frames[i].bytes, numbered_frame(i, kFrameSize)) << i;
  }
  EXPECT_FALSE(disconnected(reader_id));

  auto [stalled, stalled_id] = connect(not_reading());
  ASSERT_TRUE(wait_for([&] { return is_done(stalled_id); }, 15s));
  EXPECT_LT(made_for(stalled_id), kFrames / 4);
  EXPECT_TRUE(wait_for([&] { return disconnected(stalled_id); }));

  auto [asking, asking_id] = connect(not_reading());
  ASSERT_EQ(asking_id, 3u);
  asking->send_binary(bytes_of("the series, please"));
  ASSERT_TRUE(wait_for([&] { return is_done(asking_id); }, 15s));
  EXPECT_LT(made_for(asking_id), kFrames / 4);
  EXPECT_TRUE(wait_for([&] { return disconnected(asking_id); }));
  EXPECT_TRUE(log.has(spdlog::level::warn, "client 3 took nothing of the "));
  EXPECT_FALSE(disconnected(reader_id));
}

TEST_F(WebsocketTransportTest, PagesOfOtherSitesAreRefusedWith403) {
  start();
  EXPECT_EQ(WsTestClient::refused_status(transport.port(), with_origin("https://example.com")), 403u);
  EXPECT_EQ(WsTestClient::refused_status(transport.port(), with_origin("null")), 403u);
  EXPECT_EQ(log.count(spdlog::level::warn, "refusing a websocket connection from 127.0.0.1: Origin"),
            2u);

  auto [local, id] = connect(with_origin("http://localhost:5173"));
  EXPECT_EQ(id, 1u) << "a refused upgrade takes no client id";
  auto [no_origin, id2] = connect();
  EXPECT_EQ(id2, 2u);
}

TEST_F(WebsocketTransportTest, AHandlerThatBlocksHoldsUpOnlyItsOwnClient) {
  std::promise<void> release;
  const std::shared_future<void> released(release.get_future());
  on_frame = [&](ClientId, const Bytes& frame) {
    if (frame == bytes_of("block")) released.wait_for(20s);
  };
  start();
  auto [blocked, blocked_id] = connect();
  auto [other, other_id] = connect();

  blocked->send_binary(bytes_of("block"));
  blocked->send_binary(bytes_of("after"));
  ASSERT_TRUE(wait_for([&] { return recorder.frames(blocked_id).size() == 1; }));

  // The other client is served, and sending to the blocked one returns at once.
  other->send_binary(bytes_of("hello"));
  ASSERT_TRUE(wait_for([&] { return recorder.frames(other_id).size() == 1; }));
  transport.send(blocked_id, bytes_of("queued"));
  transport.broadcast(bytes_of("everyone"));
  ASSERT_TRUE(wait_for([&] { return other->frame_count() == 1 && blocked->frame_count() == 2; }));
  EXPECT_EQ(recorder.frames(blocked_id).size(), 1u) << "its next frame waits for the handler";

  release.set_value();
  ASSERT_TRUE(wait_for([&] { return recorder.frames(blocked_id).size() == 2; }));
  EXPECT_EQ(recorder.frames(blocked_id)[1], bytes_of("after"));
}

TEST_F(WebsocketTransportTest, AThrowingHandlerIsLoggedAndTheClientStays) {
  on_frame = [](ClientId, const Bytes& frame) {
    if (frame == bytes_of("bad")) throw std::runtime_error("handler broke");
  };
  start();
  auto [client, id] = connect();
  client->send_binary(bytes_of("bad"));
  client->send_binary(bytes_of("good"));
  ASSERT_TRUE(wait_for([&] { return recorder.frames(id).size() == 2; }));
  EXPECT_TRUE(log.has(spdlog::level::err, "receive handler for client 1 failed: handler broke"));
  EXPECT_FALSE(disconnected(id));
}

TEST_F(WebsocketTransportTest, AStartOnATakenPortLogsAndThrowsAndMayBeRetried) {
  start();
  WebsocketTransport second(WebsocketSettings{"127.0.0.1", transport.port()});
  EXPECT_THROW(second.start(), std::runtime_error);
  EXPECT_FALSE(second.is_running());
  EXPECT_TRUE(log.has(spdlog::level::err, "websocket server failed to start on 127.0.0.1:" +
                                              std::to_string(transport.port())));
  const auto port = transport.port();
  transport.stop();
  second.start();
  EXPECT_TRUE(second.is_running());
  EXPECT_EQ(second.port(), port);
}

// Bound first, served later: a client that connects in between waits and is served by the start,
// and the listening line means that clients are served.
TEST_F(WebsocketTransportTest, AClientConnectingBetweenBindAndStartIsServedByTheStart) {
  transport.bind();
  EXPECT_FALSE(transport.is_running());
  ASSERT_NE(transport.port(), 0);
  auto early = std::async(std::launch::async,
                          [port = transport.port()] { return std::make_unique<WsTestClient>(port); });
  EXPECT_FALSE(log.has(spdlog::level::info, "websocket server listening"));
  EXPECT_TRUE(recorder.connected().empty());
  start();
  EXPECT_TRUE(log.has(spdlog::level::info,
                      "websocket server listening on ws://127.0.0.1:" + std::to_string(transport.port())));
  const auto client = early.get();
  ASSERT_TRUE(wait_for([&] { return recorder.connected().size() == 1; }));

  // Bound and never served: stop gives the port back.
  WebsocketTransport bound_only(WebsocketSettings{"127.0.0.1", 0});
  bound_only.bind();
  const auto port = bound_only.port();
  bound_only.stop();
  WebsocketTransport successor(WebsocketSettings{"127.0.0.1", port});
  successor.start();
  EXPECT_TRUE(successor.is_running());
}

TEST_F(WebsocketTransportTest, StopClosesClientsWithoutDisconnectCallbacks) {
  start();
  auto [client, id] = connect();
  transport.stop();
  EXPECT_FALSE(transport.is_running());
  EXPECT_TRUE(log.has(spdlog::level::info, "websocket server stopped"));
  ASSERT_TRUE(wait_for([&] { return client->closed_with().has_value(); }));
  EXPECT_EQ(client->closed_with(), 1000);
  EXPECT_TRUE(recorder.disconnected().empty());
  EXPECT_EQ(transport.role(id), Transport::ClientRole::Viewer);
  transport.send(id, bytes_of("gone"));

  // Ids go on counting after a restart.
  start();
  auto [again, next_id] = connect();
  EXPECT_EQ(next_id, 2u);
}

// Many clients at once, each sending numbered frames that the handler answers with send while a
// publisher broadcasts: every client sees its own frames handled in order and all its answers.
TEST_F(WebsocketTransportTest, FiftyClientsInParallel) {
  constexpr int kClients = 50;
  constexpr int kFramesEach = 20;
  on_frame = [this](ClientId id, const Bytes& frame) {
    Bytes answer = frame;
    answer.insert(answer.begin(), 'R');
    transport.send(id, answer);
  };
  start();

  std::atomic<bool> publishing{true};
  std::jthread publisher([&] {
    while (publishing.load()) {
      transport.broadcast(bytes_of("B"));
      std::this_thread::sleep_for(1ms);
    }
  });

  std::vector<std::unique_ptr<WsTestClient>> clients(kClients);
  {
    std::vector<std::jthread> workers;
    for (int c = 0; c < kClients; ++c) {
      workers.emplace_back([&, c] {
        clients[c] = std::make_unique<WsTestClient>(transport.port());
        for (int i = 0; i < kFramesEach; ++i) {
          clients[c]->send_binary(bytes_of(std::to_string(c) + ":" + std::to_string(i)));
        }
      });
    }
  }
  const auto answers = [](const WsTestClient& client) {
    std::vector<std::string> seen;
    for (const auto& frame : client.frames()) {
      if (!frame.bytes.empty() && frame.bytes[0] == 'R') {
        seen.emplace_back(frame.bytes.begin() + 1, frame.bytes.end());
      }
    }
    return seen;
  };
  for (int c = 0; c < kClients; ++c) {
    ASSERT_TRUE(wait_for([&] { return answers(*clients[c]).size() == kFramesEach; }, 60s)) << c;
    std::vector<std::string> expected;
    for (int i = 0; i < kFramesEach; ++i) expected.push_back(std::to_string(c) + ":" + std::to_string(i));
    EXPECT_EQ(answers(*clients[c]), expected) << c;
  }
  publishing.store(false);
  publisher.join();

  const auto ids = recorder.connected();
  EXPECT_EQ(std::set<ClientId>(ids.begin(), ids.end()).size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(*std::max_element(ids.begin(), ids.end()), static_cast<ClientId>(kClients));
  for (const auto id : ids) {
    const auto events = recorder.events(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "open");
  }

  for (auto& client : clients) client->close();
  ASSERT_TRUE(wait_for([&] { return recorder.disconnected().size() == kClients; }, 30s));
}

}  // namespace
}  // namespace veltraxon::gateway

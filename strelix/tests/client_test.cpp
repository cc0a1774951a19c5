// strelix::Client against a relay played by the test (fake socket): connecting
// and its refusals, the connection cycle, peers, rekeys, pairing and pinned keys.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <strelix/client.h>
#include <strelix/error.h>

#include "fake_socket.h"
#include "strelix/client_impl.h"
#include "support/temp_dir.h"

namespace strelix {
namespace {

using namespace std::chrono_literals;
using test::FakeLine;
using veltraxon::test_support::TempDir;

// StartConnect hands both limits to the client, and the tests move the fake clock by exactly these
// amounts to reach a deadline.
constexpr auto kHandshakeLimit = std::chrono::seconds(5);
constexpr auto kWelcomeLimit = std::chrono::seconds(15);

std::vector<std::byte> AsBytes(const std::string& text) {
  std::vector<std::byte> out;
  for (const char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

std::string AsText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The peers argument is spliced in as raw JSON, so it must be a complete array, such as one built
// from PeerJson entries.
std::string Welcome(const std::string& peers = "[]") {
  return R"({"type":"welcome","protocol_version":1,"peers":)" + peers + "}";
}

std::string PeerJson(const std::string& id, const std::string& key) {
  return R"({"id":")" + id + R"(","static_key":")" + key + R"("})";
}

// What the callbacks saw, for the test's eyes.
struct Seen {
  // Guards both vectors. The accessors return copies, so an assertion can compare them without
  // holding the lock.
  std::mutex mutex;
  // "reconnected", "disconnected <reason>", "refused <code> <text>", "ready <peer>", "status <peer> 0|1",
  // "handshake-failed <peer> <reason>", "warning <text>"
  std::vector<std::string> events;
  std::vector<Message> messages;

  void Add(std::string event) {
    const std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    const std::lock_guard lock(mutex);
    return events;
  }
  // Compares whole strings, so an event whose reason or text differs in one character counts as
  // zero.
  std::size_t Count(const std::string& event) {
    const std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }
  std::vector<std::string> Payloads() {
    const std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Message& message : messages) out.push_back(AsText(message.payload));
    return out;
  }
};

// One client on a fake line, connected from a helper thread while the test
// thread plays the relay.
class Device {
 public:
  // The store path is built from id_, not from the parameter, which has been moved from by then.
  // This relies on id_ being declared before store_.
  Device(const TempDir& dir, std::string id) : id_(std::move(id)), store_(dir / (id_ + "-peers.json")) {
    options_.device_id = id_;
    options_.device_token = "token/" + id_;
    options_.private_key = PrivateKey::Generate();
    options_.peer_store_path = store_.string();
    // Each callback captures its own shared pointer to Seen rather than the Device, so recording
    // an event does not depend on the Device's lifetime.
    options_.on_reconnected = [seen = seen_] { seen->Add("reconnected"); };
    options_.on_disconnected = [seen = seen_](const std::string& reason) { seen->Add("disconnected " + reason); };
    options_.on_peer_ready = [seen = seen_](const std::string& peer) { seen->Add("ready " + peer); };
    options_.on_peer_status = [seen = seen_](const std::string& peer, bool online) {
      seen->Add("status " + peer + (online ? " 1" : " 0"));
    };
    options_.on_message = [seen = seen_](const Message& message) {
      const std::lock_guard lock(seen->mutex);
      seen->messages.push_back(message);
    };
    // The code is printed as its integer value, which gives events such as "refused 13 token
    // revoked".
    options_.on_refused = [seen = seen_](const Error& error) {
      seen->Add("refused " + std::to_string(static_cast<int>(error.code())) + " " + error.what());
    };
    options_.on_handshake_failed = [seen = seen_](const std::string& peer, const std::string& reason) {
      seen->Add("handshake-failed " + peer + " " + reason);
    };
    options_.on_warning = [seen = seen_](const std::string& text) { seen->Add("warning " + text); };
  }

  // The options reach the client in StartConnect, so a test that changes them does so before
  // connecting.
  Options& options() { return options_; }
  const std::string& id() const { return id_; }
  std::string public_key() const { return options_.private_key.GetPublicKey().ToBase64(); }
  const std::filesystem::path& store() const { return store_; }
  FakeLine& line() { return *line_; }
  Seen& seen() { return *seen_; }
  Client& client() { return *client_; }
  // Destroys the client without calling Close first, to test what the destructor alone does.
  void Drop() { client_.reset(); }

  // The client's clock: it moves only when the test says so.
  void Advance(std::chrono::nanoseconds by) { clock_->store(clock_->load() + by); }
  ClientTiming::Clock::time_point Now() const { return ClientTiming::Clock::time_point(clock_->load()); }

  // Connect blocks until the relay has welcomed or refused the client, so it runs on a helper
  // thread while the caller goes on to play the relay. Finish with ConnectError, or take the
  // client from the future as the Connect method below does.
  void StartConnect(const std::string& url = "ws://relay.example/ws",
                    std::chrono::nanoseconds limit = std::chrono::seconds(15), std::stop_token abandon = {}) {
    ClientTiming timing;
    // This limit runs in real time: the 200 ms test reaches it without moving the fake clock.
    timing.connect_limit = limit;
    timing.welcome_limit = kWelcomeLimit;
    timing.handshake_limit = kHandshakeLimit;
    timing.now = [clock = clock_] { return ClientTiming::Clock::time_point(clock->load()); };
    // The url, timing and stop token are copied because the task outlives this call. It also uses
    // this Device, which stays valid because the destructor of a future from std::async waits for
    // the task.
    pending_ = std::async(std::launch::async, [this, url, timing, abandon] {
      return Client::Impl::Connect(
          url, options_,
          [line = line_](SocketSettings settings) {
            // The client owns the socket, but the socket shares line_ with the Device, so the test
            // can still steer and inspect it from outside.
            return std::make_unique<test::FakeSocket>(line, std::move(settings));
          },
          timing, abandon);
    });
    // Waits for the socket to start, so that the Open, Text or Error a test sends next has a
    // socket to reach.
    ASSERT_TRUE(line_->WaitStarted());
  }

  // The error Connect threw.
  Error ConnectError() {
    // The future rethrows on this thread what Connect threw on the helper thread. An exception
    // other than Error is not caught here and fails the test by itself.
    try {
      pending_.get();
    } catch (const Error& error) {
      return error;
    }
    ADD_FAILURE() << "Connect did not fail";
    return Error(ErrorCode::kServer, "");
  }

  // Takes the device through a successful first connection. Afterwards its line holds one text,
  // the announce_key, which later checks on the number of texts have to count in.
  void Connect(const std::string& peers = "[]") {
    StartConnect();
    line_->Open();
    line_->Text(Welcome(peers));
    client_ = pending_.get();
  }

 private:
  std::string id_;
  std::filesystem::path store_;
  Options options_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  // Shared with the clock function given to the client, so a change made by Advance is what the
  // client reads next. It stands still otherwise.
  std::shared_ptr<std::atomic<ClientTiming::Clock::duration>> clock_ =
      std::make_shared<std::atomic<ClientTiming::Clock::duration>>(std::chrono::hours(1));
  std::shared_ptr<FakeLine> line_ = std::make_shared<FakeLine>();
  std::future<std::unique_ptr<Client>> pending_;
  // Declared last and so destroyed first, while the line, the clock and the options still exist.
  std::unique_ptr<Client> client_;
};

// Carries binary frames between two devices, as the relay does, until both are quiet.
void Pump(Device& a, Device& b) {
  // A delivered frame can cause a reply, so the loop ends only after a round that moved nothing.
  // With a starting a handshake, the first round carries message 1 to b and message 2 back, the
  // second carries message 3, and the third finds both lines quiet.
  for (bool moved = true; moved;) {
    moved = false;
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      for (noise::Bytes& frame : from->line().TakeBinaries()) {
        to->line().Binary(std::move(frame));
        moved = true;
      }
    }
  }
}

std::string PeerStatus(const std::string& peer, bool online) {
  return R"({"type":"peer_status","peer_id":")" + peer + R"(","online":)" + (online ? "true" : "false") + "}";
}

// Two devices that know each other from their welcomes, with an established channel.
struct Pair {
  // Declared before the devices so that the directory with their peer stores outlives them.
  TempDir dir;
  Device a{dir, "dev-a"};
  Device b{dir, "dev-b"};

  Pair() {
    // Each side must know the other before the status below arrives, because a handshake frame is
    // dropped by a device that has no peer for it.
    a.Connect("[" + PeerJson(b.id(), b.public_key()) + "]");
    b.Connect("[" + PeerJson(a.id(), a.public_key()) + "]");
    a.line().Text(PeerStatus(b.id(), true));  // dev-a has the smaller id: it starts
    Pump(a, b);
  }
};

// The first case lacks both the id and the token and expects the complaint about the id, which
// fixes the order of the checks.
TEST(ClientConnect, RefusesMissingCredentialsAndTheAllZeroKeyBeforeConnecting) {
  TempDir dir;
  struct Case {
    std::string id, token;
    bool zero_key;
    ErrorCode code;
    std::string what;
  } cases[] = {
      {"", "", false, ErrorCode::kAuth, "strelix: device_id is required"},
      {"dev", "", false, ErrorCode::kAuth, "strelix: device_token is required"},
      {"dev", "tok", true, ErrorCode::kCrypto, "strelix: private_key must not be all zero"},
  };
  for (const Case& c : cases) {
    Options options;
    options.device_id = c.id;
    options.device_token = c.token;
    if (!c.zero_key) options.private_key = PrivateKey::Generate();
    options.peer_store_path = (dir / "peers.json").string();
    bool socket_made = false;
    try {
      // Called on the test thread without a helper, since these options must be refused before
      // there is anything to wait for. The factory records whether a socket was asked for.
      Client::Impl::Connect(
          "ws://relay", options,
          [&](SocketSettings settings) {
            socket_made = true;
            return std::make_unique<test::FakeSocket>(std::make_shared<FakeLine>(), std::move(settings));
          },
          ClientTiming{});
      ADD_FAILURE() << c.what;
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_STREQ(error.what(), c.what.c_str());
    }
    EXPECT_FALSE(socket_made) << c.what;
  }
}

// Error codes are matched exactly: "Invalid_Code" falls back to kServer, as does an error without
// a code, whose text is then empty. The protocol version must be the JSON number 1, so the string
// "1" is refused like version 2.
TEST(ClientConnect, TheFirstFrameRefusesTheConnectionAtOnce) {
  struct Case {
    std::string frame;  // empty: a websocket error instead
    ErrorCode code;
    std::string what;
  } cases[] = {
      {R"({"type":"error","code":"rate_limited","message":"slow down"})", ErrorCode::kRateLimited, "slow down"},
      {R"({"type":"error","code":"Invalid_Code","message":"m"})", ErrorCode::kServer, "m"},
      {R"({"type":"error"})", ErrorCode::kServer, ""},
      {R"({"type":"pair_code","code":"1"})", ErrorCode::kConnection, "strelix: unexpected first frame type: pair_code"},
      {R"({"type":"welcome","protocol_version":2})", ErrorCode::kConnection,
       "strelix: unsupported protocol_version (this SDK implements 1)"},
      {R"({"type":"welcome","protocol_version":"1"})", ErrorCode::kConnection,
       "strelix: unsupported protocol_version (this SDK implements 1)"},
      {R"({"type":"welcome","protocol_version":4294967297})", ErrorCode::kConnection,  // 2^32 + 1, not 1
       "strelix: unsupported protocol_version (this SDK implements 1)"},
      {"", ErrorCode::kConnection, "strelix: connection error: cannot connect to relay:80: Connection refused"},
  };
  // A new directory and device for each case, because the refusal ends the one Connect call that a
  // device is making.
  for (const Case& c : cases) {
    TempDir dir;
    Device device(dir, "dev");
    device.StartConnect();
    // The line is not opened here: the attempt fails before there is a connection, and the error
    // text gets a "connection error" prefix.
    if (c.frame.empty()) {
      device.line().Error("cannot connect to relay:80: Connection refused");
    } else {
      device.line().Open();
      device.line().Text(c.frame);
    }
    const Error error = device.ConnectError();
    EXPECT_EQ(error.code(), c.code) << c.frame;
    EXPECT_EQ(std::string(error.what()), c.what) << c.frame;
    EXPECT_TRUE(device.line().stopped());
    EXPECT_TRUE(device.line().texts().empty()) << "no announce_key for a refused connection";
  }
}

TEST(ClientConnect, NoWelcomeInTimeStopsTheSocketAndNamesTheUrlAsGiven) {
  TempDir dir;
  Device device(dir, "dev");
  // The limit is short because the test really waits for it. The line below does not count as a
  // first frame, so Connect keeps waiting instead of refusing.
  device.StartConnect("https://relay.example/ws", 200ms);
  device.line().Open();
  device.line().Text("not json");  // ignored, not a welcome
  const Error error = device.ConnectError();
  EXPECT_EQ(error.code(), ErrorCode::kTimeout);
  EXPECT_STREQ(error.what(), "strelix: timed out connecting to https://relay.example/ws");
  // The client stops the socket with 1000, the standard websocket code for a normal closure, even
  // though it gave up waiting.
  EXPECT_EQ(device.line().stop_reason(), std::make_pair(std::uint16_t{1000}, std::string("Normal closure")));
  // The socket got the rewritten URL with the percent-encoded query.
  EXPECT_EQ(device.line().settings().url, "wss://relay.example/ws?device_id=dev&token=token%2Fdev");
}

// A Connect whose caller stops waiting ends at once, whether its connection
// has not opened yet or awaits its welcome.
TEST(ClientConnect, AnAbandonedConnectStopsItsSocketAndThrowsClosed) {
  // In the first pass the socket has started but not opened; in the second it is open and only the
  // welcome is missing.
  for (const bool opened : {false, true}) {
    TempDir dir;
    Device device(dir, "dev");
    std::stop_source abandon;
    // The 10 s limit is far longer than the test should take, and running into it would give
    // kTimeout instead of the expected kClosed.
    device.StartConnect("ws://relay.example/ws", 10s, abandon.get_token());
    if (opened) device.line().Open();
    abandon.request_stop();
    const Error error = device.ConnectError();
    EXPECT_EQ(error.code(), ErrorCode::kClosed) << opened;
    EXPECT_STREQ(error.what(), "strelix: connecting abandoned");
    EXPECT_TRUE(device.line().stopped()) << opened;
  }
}

TEST(ClientConnect, CloseBeforeTheWelcomeDoesNotFailConnect) {
  TempDir dir;
  Device device(dir, "dev");
  // The future is not read in this test. Its destructor waits for the helper thread and then
  // destroys the client it returned.
  device.StartConnect();
  device.line().Open();
  // The loss goes to on_disconnected while Connect keeps waiting. The welcome on the next
  // connection completes Connect, so no "reconnected" event is expected for it.
  device.line().Close("relay went away");
  device.line().Open();
  device.line().Text("[1,2]");  // not a frame: ignored
  device.line().Text(Welcome());
  // Connect has returned only after the announce_key went out.
  const std::vector<std::string> texts = device.line().texts();
  ASSERT_EQ(texts.size(), 1U);
  // The comparison is on the exact text, so the expected JSON has its keys in alphabetical order,
  // static_key before type.
  EXPECT_EQ(texts[0], R"({"static_key":")" + device.public_key() + R"(","type":"announce_key"})");
  EXPECT_EQ(device.seen().Events(), std::vector<std::string>{"disconnected relay went away"});
}

// Once Connect has returned, nothing waits for the connection any more, so losses, failed attempts
// and new welcomes must all show up as events, in the order in which they happened.
TEST(ClientConnection, LaterConnectionsReportThroughTheCallbacks) {
  TempDir dir;
  Device device(dir, "dev");
  device.Connect();
  FakeLine& line = device.line();

  line.Text(Welcome());  // a second welcome on the same connection: ignored
  line.Text(R"({"type":"error","code":"malformed","message":"x"})");  // after the welcome: no disconnect
  line.Close("going down");
  // A failed attempt that never opened is reported as a disconnect too, with the error text
  // prefixed, although the loss before it was already reported.
  line.Error("cannot connect to relay:80: Connection refused");
  line.Open();
  line.Text(Welcome());
  line.Close("again");

  EXPECT_EQ(device.seen().Events(),
            (std::vector<std::string>{
                "disconnected going down",
                "disconnected strelix: connection error: cannot connect to relay:80: Connection refused",
                "reconnected",
                "disconnected again",
            }));
  EXPECT_EQ(line.texts().size(), 2U) << "one announce_key per accepted welcome";
  EXPECT_TRUE(line.ended().empty()) << "the client ended no connection itself";

  device.client().Close();
  EXPECT_TRUE(line.stopped());
  // The fake line still delivers this close after the socket was stopped, so the client itself has
  // to keep it from the callback.
  line.Close("Normal closure");
  EXPECT_EQ(device.seen().Count("disconnected Normal closure"), 0U) << "no report after Close";
}

// A later connection whose welcome is refused carries nothing: it is ended,
// reported once (the close that follows is not reported again), and the
// refusal is handed on with its code so the caller can stop retrying.
TEST(ClientConnection, ARefusedWelcomeEndsItsConnectionAndIsReportedOnce) {
  // The number is the integer value of the ErrorCode: 13 for unauthorized, 11 for rate_limited,
  // and 0 for kConnection, which covers the bad version and the unexpected frame type.
  struct Case {
    std::string frame;
    std::string refusal;  // "<code> <text>"
  } cases[] = {
      {R"({"type":"error","code":"unauthorized","message":"token revoked"})", "13 token revoked"},
      {R"({"type":"error","code":"rate_limited","message":"slow down"})", "11 slow down"},
      {R"({"type":"welcome","protocol_version":2})", "0 strelix: unsupported protocol_version (this SDK implements 1)"},
      {R"({"type":"pair_code","code":"1"})", "0 strelix: unexpected first frame type: pair_code"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Device device(dir, "dev");
    device.Connect();
    FakeLine& line = device.line();
    // The first connection has to succeed and be lost before the refusal; on a first connection
    // the refusal would be thrown from Connect instead.
    line.Close("lost");
    line.Open();
    line.Text(c.frame);
    // Cuts the text out after the first space: in "13 token revoked" the space is at index 2, so
    // the text starts at 3.
    const std::string text = c.refusal.substr(c.refusal.find(' ') + 1);
    EXPECT_EQ(line.ended(), std::vector<std::string>{text}) << c.frame;
    EXPECT_FALSE(line.welcomed()) << c.frame;
    line.Text(Welcome());  // later frames of the refused connection are no welcome
    // By now the refusal has been reported as a disconnect, so this close must add no event. The
    // expected list also fixes the order, the disconnect first and the refusal after it.
    line.Close("closed by the relay");
    EXPECT_EQ(device.seen().Events(),
              (std::vector<std::string>{"disconnected lost", "disconnected " + text, "refused " + c.refusal}))
        << c.frame;
    // The single text is the announce_key of the first connection.
    EXPECT_EQ(line.texts().size(), 1U) << "no announce_key on a refused connection";
  }
}

TEST(ClientConnection, EveryConnectionMustBeWelcomedInTime) {
  TempDir dir;
  Device device(dir, "dev");
  device.Connect();
  FakeLine& line = device.line();
  // A wake time of max() means that the client has no deadline running and needs no timer.
  EXPECT_EQ(line.wake_at(), ClientTiming::Clock::time_point::max()) << "nothing to wait for once welcomed";

  line.Close("lost");
  line.Open();
  // The welcome limit starts again at each Open and is measured on the client's clock, not in real
  // time.
  EXPECT_EQ(line.wake_at(), device.Now() + kWelcomeLimit);
  // The two steps pin the boundary: at 15 s less 1 ns the timer does nothing, and at exactly 15 s
  // it ends the connection.
  device.Advance(kWelcomeLimit - 1ns);
  line.Timer();  // early: nothing happens
  EXPECT_TRUE(line.ended().empty());
  device.Advance(1ns);
  line.Timer();
  const std::string reason = "strelix: no welcome from the relay within 15 s";
  EXPECT_EQ(line.ended(), std::vector<std::string>{reason});
  // The close carries the reason the client gave when it ended the connection. The events below
  // contain that reason once, so ending and closing together make one report.
  line.Close(reason);
  line.Open();
  line.Text(Welcome());
  EXPECT_EQ(device.seen().Events(),
            (std::vector<std::string>{"disconnected lost", "disconnected " + reason, "reconnected"}));
  EXPECT_EQ(line.wake_at(), ClientTiming::Clock::time_point::max());
}

TEST(ClientConnection, WelcomePeersAreAddedOnceAndKeepTheirFirstKey) {
  TempDir dir;
  Device z(dir, "dev-z");
  Device p(dir, "peer-1");
  const std::string wrong = PrivateKey::Generate().GetPublicKey().ToBase64();
  // The same id is listed twice with different keys, and the first entry must win. The wrong key
  // is a real public key that belongs to neither device, so only the comparison can tell them
  // apart.
  z.Connect("[" + PeerJson("peer-1", p.public_key()) + "," + PeerJson("peer-1", wrong) + "]");
  try {
    z.client().Send("nobody", AsBytes("x"));
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ErrorCode::kNoPairedPeer);
    EXPECT_STREQ(error.what(), "strelix: no paired peer with ID \"nobody\"");
  }
  // A known peer without a session gives kNotReady, while an unknown one gives kNoPairedPeer. The
  // end of this test uses that difference to tell whether a peer was added.
  try {
    z.client().Send("peer-1", AsBytes("x"));
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ErrorCode::kNotReady);
    EXPECT_STREQ(error.what(), "strelix: peer session is not ready");
  }

  // A reconnection's welcome announces another key for peer-1; it keeps its
  // first one, so its handshake is accepted.
  z.line().Close("x");
  z.line().Open();
  z.line().Text(Welcome("[" + PeerJson("peer-1", wrong) + "]"));
  p.Connect("[" + PeerJson("dev-z", z.public_key()) + "]");
  // "dev-z" sorts before "peer-1", so z is the side that starts the handshake when its peer comes
  // online.
  z.line().Text(PeerStatus("peer-1", true));
  Pump(z, p);
  // Had the wrong key replaced the first one, the authenticated key would not match the announced
  // key and z would refuse the peer.
  EXPECT_EQ(z.seen().Count("ready peer-1"), 1U);

  // A later welcome adds the peers that are new.
  Device y(dir, "dev-y");
  y.Connect();
  y.line().Close("x");
  y.line().Open();
  y.line().Text(Welcome("[" + PeerJson("peer-2", wrong) + "]"));
  try {
    y.client().Send("peer-2", AsBytes("x"));
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ErrorCode::kNotReady) << "peer-2 is known now";
  }
}

TEST(ClientPeers, AnEstablishedChannelCarriesMessagesBothWaysInOrder) {
  Pair pair;
  EXPECT_EQ(pair.a.seen().Count("ready dev-b"), 1U);
  EXPECT_EQ(pair.b.seen().Count("ready dev-a"), 1U);

  // Many threads sending at once: every frame still decrypts on the other side,
  // so the frames left in the order of their nonces.
  std::vector<std::jthread> senders;
  // Four threads send 50 messages each, 200 in all. The payloads do not repeat: thread 0 sends m0
  // to m49, thread 1 sends m100 to m149, and so on.
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&pair, t] {
      for (int i = 0; i < 50; ++i) pair.a.client().Send("dev-b", AsBytes("m" + std::to_string(t * 100 + i)));
    });
  }
  // Destroying the jthreads joins them, so every frame is queued before Pump starts to carry them.
  senders.clear();
  pair.b.client().Send("dev-a", AsBytes("reply"));
  // An empty message is still a message: it must arrive as an empty payload, not vanish.
  pair.b.client().Send("dev-a", {});
  Pump(pair.a, pair.b);

  // Only the count is checked, since the order between the threads is not fixed. A frame sent out
  // of nonce order would fail to decrypt and be missing here.
  EXPECT_EQ(pair.b.seen().Payloads().size(), 200U);
  EXPECT_EQ(pair.a.seen().Payloads(), (std::vector<std::string>{"reply", ""}));
  // Taken only after the calls to Payloads, which lock the same non-recursive mutex themselves.
  const std::lock_guard lock(pair.a.seen().mutex);
  EXPECT_EQ(pair.a.seen().messages[0].peer_id, "dev-b");
}

TEST(ClientPeers, OnlyTheSmallerIdRekeysWhenThePeerComesOnline) {
  Pair pair;
  pair.a.line().TakeBinaries();
  pair.b.line().TakeBinaries();

  // The status is passed to the callback on both sides; the comparison of ids decides only who
  // starts a handshake.
  pair.b.line().Text(PeerStatus("dev-a", true));
  EXPECT_TRUE(pair.b.line().TakeBinaries().empty()) << "dev-b > dev-a starts nothing";
  EXPECT_EQ(pair.b.seen().Count("status dev-a 1"), 1U);

  // The handshake took dev-a's messages 1 and 3.
  ASSERT_EQ(pair.a.line().binaries().size(), 2U);
  pair.a.line().Text(R"({"type":"peer_status","peer_id":"dev-b"})");  // no online: false, no rekey
  EXPECT_EQ(pair.a.seen().Count("status dev-b 0"), 1U);
  EXPECT_EQ(pair.a.line().binaries().size(), 2U) << "nothing new";

  pair.a.line().Text(PeerStatus("dev-b", true));
  const std::vector<noise::Bytes> sent = pair.a.line().binaries();
  ASSERT_EQ(sent.size(), 3U);
  // That is 1 envelope byte plus 32 bytes, as the first message of the XX pattern holds just the
  // ephemeral public key when its payload is empty.
  EXPECT_EQ(sent.back().size(), 33U);  // envelope type 1 and message 1
  EXPECT_EQ(sent.back()[0], 1);
  // Until the rekey finishes the old session carries the traffic.
  pair.a.client().Send("dev-b", AsBytes("old"));
  Pump(pair.a, pair.b);
  // Ready is reported for the first handshake and again for the rekey, which gives two on each
  // side.
  EXPECT_EQ(pair.a.seen().Count("ready dev-b"), 2U);
  EXPECT_EQ(pair.b.seen().Count("ready dev-a"), 2U);
  pair.a.client().Send("dev-b", AsBytes("new"));
  pair.b.client().Send("dev-a", AsBytes("new too"));
  Pump(pair.a, pair.b);
  EXPECT_EQ(pair.b.seen().Payloads(), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(pair.a.seen().Payloads(), std::vector<std::string>{"new too"});
}

TEST(ClientPeers, AFailedHandshakeIsReplacedByThePeersNextOne) {
  TempDir dir;
  Device a(dir, "dev-a");
  Device b(dir, "dev-b");
  a.Connect("[" + PeerJson(b.id(), b.public_key()) + "]");
  b.Connect("[" + PeerJson(a.id(), a.public_key()) + "]");
  // A forged, short first message fails dev-b's first session.
  b.line().Binary(noise::Bytes(32, 1));  // type 1, 31 bytes
  EXPECT_TRUE(b.line().TakeBinaries().empty());
  // dev-a's genuine handshake still gets through.
  a.line().Text(PeerStatus(b.id(), true));
  Pump(a, b);
  EXPECT_EQ(a.seen().Count("ready dev-b"), 1U);
  EXPECT_EQ(b.seen().Count("ready dev-a"), 1U);
  a.client().Send("dev-b", AsBytes("through"));
  Pump(a, b);
  EXPECT_EQ(b.seen().Payloads(), std::vector<std::string>{"through"});
}

TEST(ClientPeers, BinaryFramesWithoutAPeerOrOfUnknownTypeAreDropped) {
  TempDir dir;
  Device device(dir, "dev");
  device.Connect();
  // In turn: an empty frame, a transport frame, a handshake frame, and one of the unknown type 3.
  // The welcome listed no peers, so the middle two have nobody to belong to.
  device.line().Binary({});
  device.line().Binary({2, 1, 2, 3});
  device.line().Binary({1, 1, 2, 3});
  device.line().Binary({3, 1, 2, 3});
  EXPECT_TRUE(device.line().binaries().empty());
  EXPECT_TRUE(device.seen().Events().empty());
}

TEST(ClientPeers, ACallbackThatThrowsDoesNotStopTheHandler) {
  TempDir dir;
  Device a(dir, "dev-a");
  Device b(dir, "dev-b");
  // Replaces the recording callback and has to be set before connecting. The exception must
  // neither escape into the thread that delivers the frame nor keep the rekey from starting.
  a.options().on_peer_status = [](const std::string&, bool) { throw std::runtime_error("callback bug"); };
  a.Connect("[" + PeerJson(b.id(), b.public_key()) + "]");
  b.Connect("[" + PeerJson(a.id(), a.public_key()) + "]");
  a.line().Text(PeerStatus(b.id(), true));
  EXPECT_EQ(a.line().binaries().size(), 1U) << "the rekey still started";
  Pump(a, b);
  EXPECT_EQ(a.seen().Count("ready dev-b"), 1U);
}

// The relay cuts dev-b off right after it answered dev-a's rekey with message 2:
// dev-b's half of that handshake goes with the connection, so dev-a's next
// rekey is answered and completes, though it comes at once after the last.
TEST(ClientPeers, AReconnectionEndsHalfFinishedHandshakes) {
  Pair pair;
  Device& a = pair.a;
  Device& b = pair.b;
  // Gives dev-b a recent accepted rekey, so that a limit on how often a peer may rekey would apply
  // to the next one.
  a.line().Text(PeerStatus(b.id(), true));  // a rekey accepted by dev-b just now
  Pump(a, b);
  ASSERT_EQ(b.seen().Count("ready dev-a"), 2U);
  // Moves only dev-b's clock, since each device has its own. It is not moved again, so the
  // handshake after the cut follows the lost one at the same instant.
  b.Advance(3s);  // past the limit on rekeys

  a.line().Text(PeerStatus(b.id(), true));
  // Carried by hand, because Pump would go on to the end of the handshake and leave nothing half
  // finished.
  for (noise::Bytes& frame : a.line().TakeBinaries()) b.line().Binary(std::move(frame));  // message 1
  ASSERT_EQ(b.line().TakeBinaries().size(), 1U);  // message 2, lost with the cut
  b.line().Close("connection lost");
  b.line().Open();
  // This welcome lists no peers, yet dev-b still answers dev-a below: a peer learned earlier is
  // not forgotten when a later welcome leaves it out.
  b.line().Text(Welcome());
  EXPECT_EQ(b.line().wake_at(), ClientTiming::Clock::time_point::max()) << "no handshake left to wait for";

  a.line().Text(PeerStatus(b.id(), true));  // dev-b is back: dev-a starts over
  Pump(a, b);
  // Three on each side: the first handshake, the rekey, and the one after the cut. The handshake
  // that was cut off adds none.
  EXPECT_EQ(a.seen().Count("ready dev-b"), 3U);
  EXPECT_EQ(b.seen().Count("ready dev-a"), 3U);
  b.client().Send("dev-a", AsBytes("after the cut"));
  Pump(a, b);
  EXPECT_EQ(a.seen().Payloads(), std::vector<std::string>{"after the cut"});
}

TEST(ClientPeers, AHandshakeThatRunsOutOfTimeIsReportedAndItsInitiatorStartsAgain) {
  Pair pair;
  Device& a = pair.a;
  Device& b = pair.b;
  a.line().Text(PeerStatus(b.id(), true));
  a.line().TakeBinaries();  // message 1, lost on the way
  // The deadline counts from the moment the handshake was started on dev-a's clock.
  EXPECT_EQ(a.line().wake_at(), a.Now() + kHandshakeLimit);
  a.Advance(kHandshakeLimit);
  a.line().Timer();
  EXPECT_EQ(a.seen().Count("handshake-failed dev-b strelix: handshake timed out after 5 s; starting a new one"), 1U);
  // The first attempt had 5 s and the second has 10 s, counted from the time of the restart.
  EXPECT_EQ(a.line().wake_at(), a.Now() + 2 * kHandshakeLimit) << "the next one may take twice as long";

  // The new message 1 reaches dev-b, whose message 2 is lost: dev-b, which did
  // not start it, drops it in time and starts nothing.
  for (noise::Bytes& frame : a.line().TakeBinaries()) b.line().Binary(std::move(frame));
  ASSERT_EQ(b.line().TakeBinaries().size(), 1U);
  // As responder dev-b gets the plain 5 s, counted from the arrival of message 1. Its report lacks
  // the words about a new handshake, since only the initiator starts again.
  b.Advance(kHandshakeLimit);
  b.line().Timer();
  EXPECT_EQ(b.seen().Count("handshake-failed dev-a strelix: handshake timed out after 5 s"), 1U);
  EXPECT_TRUE(b.line().TakeBinaries().empty());

  // The full 10 s have to pass before dev-a gives up its second attempt. The third one then goes
  // through, because Pump loses nothing.
  a.Advance(2 * kHandshakeLimit);
  a.line().Timer();
  Pump(a, b);
  // The two are the first handshake of the pair and the third attempt here; the timed out ones are
  // reported as failures instead.
  EXPECT_EQ(a.seen().Count("ready dev-b"), 2U);
  EXPECT_EQ(b.seen().Count("ready dev-a"), 2U);
  EXPECT_EQ(a.line().wake_at(), ClientTiming::Clock::time_point::max());

  // A peer reported offline ends the handshake with it; nothing is started again.
  a.line().Text(PeerStatus(b.id(), true));
  a.line().TakeBinaries();
  // The offline status clears the deadline at once, so the timer cannot later start another
  // handshake with a peer that is gone.
  a.line().Text(PeerStatus(b.id(), false));
  EXPECT_EQ(a.line().wake_at(), ClientTiming::Clock::time_point::max());
}

// A frame the connection cannot take is never encrypted: the nonce it would
// spend would leave the peer unable to read anything after it.
TEST(ClientPeers, AFrameTheConnectionCannotTakeCostsTheSessionNothing) {
  Pair pair;
  Device& a = pair.a;
  Device& b = pair.b;
  a.line().Close("connection lost");
  // Send does not throw here: the session is still established, and the message is simply dropped.
  a.client().Send("dev-b", AsBytes("while down"));
  a.line().Open();
  // An open connection is not enough. Until the welcome arrives the frame is dropped as if the
  // connection were still down.
  a.client().Send("dev-b", AsBytes("before the welcome"));
  EXPECT_TRUE(a.line().TakeBinaries().empty());
  a.line().Text(Welcome("[" + PeerJson(b.id(), b.public_key()) + "]"));
  // Uses the session from before the loss, as no new handshake took place. dev-b can read this
  // only if the two dropped messages used no nonce.
  a.client().Send("dev-b", AsBytes("welcomed"));
  Pump(a, b);
  EXPECT_EQ(b.seen().Payloads(), std::vector<std::string>{"welcomed"});
}

TEST(ClientPeers, AStatusWhoseOnlineIsNotABooleanIsIgnoredWithAWarning) {
  Pair pair;
  pair.a.line().TakeBinaries();
  // A missing "online" counts as false in the rekey test above, but a value of the wrong type
  // makes the client ignore the whole status: no callback and no handshake.
  pair.a.line().Text(R"({"type":"peer_status","peer_id":"dev-b","online":"yes"})");
  EXPECT_EQ(pair.a.seen().Count("warning peer_status for peer dev-b ignored: \"online\" is not true or false"), 1U);
  EXPECT_EQ(pair.a.seen().Count("status dev-b 0"), 0U);
  EXPECT_TRUE(pair.a.line().TakeBinaries().empty()) << "no rekey";
}

// Frames name no peer: of several paired peers one is served, the first the
// relay reports online, and the others are named in warnings.
TEST(ClientPeers, OfSeveralPairedPeersTheFirstOnlineIsServed) {
  TempDir dir;
  Device a(dir, "dev-a");
  // This device does not connect; only its id and public key are used, to fill a second place in
  // dev-a's peer list.
  Device stale(dir, "dev-b");
  Device c(dir, "dev-c");
  a.Connect("[" + PeerJson(stale.id(), stale.public_key()) + "," + PeerJson(c.id(), c.public_key()) + "]");
  c.Connect("[" + PeerJson(a.id(), a.public_key()) + "]");
  EXPECT_EQ(a.seen().Count("warning the relay lists 2 paired peers (dev-b, dev-c); frames name no peer, so one is "
                           "served at a time: the first the relay reports online (unpair the others to be rid of this "
                           "warning)"),
            1U);

  // dev-c comes second in the welcome but is reported online first, so the status and not the
  // place in the list decides who is served.
  a.line().Text(PeerStatus(c.id(), true));
  EXPECT_EQ(a.seen().Count("warning serving peer dev-c, the first paired peer the relay reports online"), 1U);
  Pump(a, c);
  EXPECT_EQ(a.seen().Count("ready dev-c"), 1U);
  EXPECT_EQ(c.seen().Count("ready dev-a"), 1U);

  // A peer that comes online later does not displace the one being served, even though its id is
  // smaller.
  a.line().Text(PeerStatus(stale.id(), true));
  EXPECT_EQ(a.seen().Count("warning peer dev-b is online but not served: this device serves peer dev-c, and frames "
                           "name no peer"),
            1U);
  EXPECT_TRUE(a.line().TakeBinaries().empty()) << "no handshake with a peer that is not served";
  c.client().Send("dev-a", AsBytes("served"));
  Pump(a, c);
  EXPECT_EQ(a.seen().Payloads(), std::vector<std::string>{"served"});
  // A reconnection's welcome lists the same peers: no second warning.
  a.line().Close("x");
  a.line().Open();
  // Sent on a new connection with the same list, so the count below must still be one after this
  // second welcome.
  a.line().Text(Welcome("[" + PeerJson(stale.id(), stale.public_key()) + "," + PeerJson(c.id(), c.public_key()) + "]"));
  EXPECT_EQ(a.seen().Count("warning the relay lists 2 paired peers (dev-b, dev-c); frames name no peer, so one is "
                           "served at a time: the first the relay reports online (unpair the others to be rid of this "
                           "warning)"),
            1U);
}

// The two devices begin with no peers and learn of each other through pairing alone, unlike the
// Pair struct, whose welcomes already list the other side.
class ClientPairing : public ::testing::Test {
 protected:
  // dev-a shows a code, dev-b accepts it; the test relays pair_code and pair_complete.
  void Pair(const std::string& key_of_a_for_b, const std::string& key_of_b_for_a) {
    a.Connect();
    b.Connect();
    // RequestPairCode blocks until the relay sends the code, which this thread has to do, so the
    // call is made on a helper thread.
    shown = std::async(std::launch::async, [this] { return a.client().RequestPairCode(); });
    // The code must not be sent before the request has gone out, as there would be no wait for it
    // to complete.
    WaitForText(a, R"({"type":"pair_request"})");
    a.line().Text(R"({"type":"pair_code","code":"123456","expires_in":300})");
    code = shown.get();
    // AcceptPair returns a future without blocking, so the test thread can call it; its request
    // has been sent by the time it returns.
    accepted = b.client().AcceptPair("123456");
    ASSERT_EQ(b.line().texts().back(), R"({"code":"123456","type":"pair_accept"})");
    // Both completions are delivered before any frame moves, so each side knows the other when the
    // handshake reaches it. They are enough to start it: no peer_status is sent here.
    a.line().Text(R"({"type":"pair_complete","code":"123456","peer_id":"dev-b","peer_static_key":")" +
                  key_of_b_for_a + R"("})");
    b.line().Text(R"({"type":"pair_complete","code":"123456","peer_id":"dev-a","peer_static_key":")" +
                  key_of_a_for_b + R"("})");
    Pump(a, b);
  }

  // Polls every 10 ms, up to 1000 times, for about 10 s at most. It looks at the last text only,
  // so nothing else may be sent after the expected one.
  static void WaitForText(Device& device, const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      const std::vector<std::string> texts = device.line().texts();
      if (!texts.empty() && texts.back() == text) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "no " << text;
  }

  // Uses up the future, returns the error code and puts the text in what. It catches only Error,
  // so a test that expects another exception type has to catch it itself.
  static ErrorCode FailureOf(std::future<Peer>& future, std::string& what) {
    try {
      future.get();
    } catch (const Error& error) {
      what = error.what();
      return error.code();
    }
    ADD_FAILURE() << "no failure";
    return ErrorCode::kServer;
  }

  TempDir dir;
  Device a{dir, "dev-a"};
  Device b{dir, "dev-b"};
  std::future<PairCode> shown;
  PairCode code;
  std::future<Peer> accepted;
};

TEST_F(ClientPairing, BothSidesLearnThePeerAndPinItsKey) {
  Pair(a.public_key(), b.public_key());
  EXPECT_EQ(code.code, "123456");
  EXPECT_EQ(code.expires_in, 300);
  const Peer for_b = accepted.get();
  EXPECT_EQ(for_b.id, "dev-a");
  EXPECT_EQ(for_b.static_key.ToBase64(), a.public_key());
  // The side that showed the code learns its peer through the promise inside PairCode. A promise
  // gives out its future once, so a second get_future would throw.
  const Peer for_a = code.peer_promise->get_future().get();
  EXPECT_EQ(for_a.id, "dev-b");
  EXPECT_EQ(for_a.static_key.ToBase64(), b.public_key());
  // Loads the store again from disk, which shows that the pin was written to the file and not just
  // kept in memory.
  EXPECT_EQ(PeerStore::Load(a.store().string()).Get("dev-b"), b.public_key());
  EXPECT_EQ(PeerStore::Load(b.store().string()).Get("dev-a"), a.public_key());
  EXPECT_EQ(a.seen().Count("ready dev-b"), 1U);
  b.client().Send("dev-a", AsBytes("paired"));
  Pump(a, b);
  EXPECT_EQ(a.seen().Payloads(), std::vector<std::string>{"paired"});
}

TEST_F(ClientPairing, AKeyThatDiffersFromThePinFailsWith16AndCarriesNothing) {
  {
    // Pins a different key before dev-b connects. The inner scope closes this store before the
    // client uses the same file.
    PeerStore store = PeerStore::Load(b.store().string());
    store.PinOrVerify("dev-a", PrivateKey::Generate().GetPublicKey().ToBase64());
  }
  Pair(a.public_key(), b.public_key());
  std::string what;
  // The relay announced the right key, so the announced and authenticated keys agree and only the
  // pin differs. That is what separates this error from kKeyMismatch.
  EXPECT_EQ(FailureOf(accepted, what), ErrorCode::kPinMismatch);
  EXPECT_EQ(what, "strelix: peer's authenticated key does not match the pinned key (peer dev-a)");
  EXPECT_EQ(b.seen().Count("ready dev-a"), 0U);
  EXPECT_EQ(b.seen().Count("handshake-failed dev-a " + what), 1U);
  EXPECT_THROW(b.client().Send("dev-a", AsBytes("x")), Error) << "no session after a rejected key";
  // Does not throw: dev-a finished its side when it sent message 3, the message from which dev-b
  // learns the key it then rejects. dev-a does not know, and dev-b drops what it sends.
  a.client().Send("dev-b", AsBytes("dropped"));
  Pump(a, b);
  EXPECT_TRUE(b.seen().Payloads().empty());
}

TEST_F(ClientPairing, AKeyTheRelayDidNotAnnounceFailsWith14AndIsNotPinned) {
  const std::string other = PrivateKey::Generate().GetPublicKey().ToBase64();
  // Only dev-b is told a wrong key. The handshake proves that dev-a holds its real one, and the
  // difference fails the pairing.
  Pair(other, b.public_key());
  std::string what;
  EXPECT_EQ(FailureOf(accepted, what), ErrorCode::kKeyMismatch);
  EXPECT_EQ(what, "strelix: server-announced key for peer dev-a does not match the authenticated handshake");
  // Checks that there is no entry at all: neither the announced key nor the authenticated one may
  // be pinned after the mismatch.
  EXPECT_FALSE(PeerStore::Load(b.store().string()).Get("dev-a").has_value());
  EXPECT_EQ(b.seen().Count("ready dev-a"), 0U);
  EXPECT_EQ(b.seen().Count("handshake-failed dev-a " + what), 1U);
}

// A pin that cannot be saved would be forgotten at the next start: the peer is
// refused, with the reason, until it can be.
TEST_F(ClientPairing, AKeyThatCannotBePinnedIsRefusedUntilItCanBe) {
  // A directory under the name of the temporary file keeps the store from opening it for writing,
  // so saving the pin fails.
  std::filesystem::create_directories(b.store().string() + ".tmp");  // where the store writes first
  Pair(a.public_key(), b.public_key());
  std::string what;
  try {
    accepted.get();
    ADD_FAILURE() << "no failure";
  } catch (const std::filesystem::filesystem_error& error) {
    // The future carries the file system error itself rather than an Error, which is why FailureOf
    // is not used here.
    what = error.what();
  }
  EXPECT_NE(what.find("cannot write pinned-keys file"), std::string::npos) << what;
  EXPECT_EQ(b.seen().Count("handshake-failed dev-a " + what), 1U);

  // dev-b has the larger id; dev-a starts again when dev-b is reported online.
  b.line().TakeBinaries();
  a.line().Text(PeerStatus("dev-b", true));
  Pump(a, b);
  EXPECT_EQ(b.seen().Count("ready dev-a"), 0U) << "still not pinned, still refused";
  // Removing the directory is the only change between the two attempts, so the success that
  // follows comes from the pin being saved.
  std::filesystem::remove(b.store().string() + ".tmp");
  a.line().Text(PeerStatus("dev-b", true));
  Pump(a, b);
  EXPECT_EQ(b.seen().Count("ready dev-a"), 1U);
  EXPECT_EQ(PeerStore::Load(b.store().string()).Get("dev-a"), a.public_key());
}

TEST_F(ClientPairing, AnErrorFrameFailsTheWaitsThatHaveNotCompleted) {
  a.Connect();
  // Three waits are pending when the error arrives, two for accepting and one for requesting. An
  // error frame names none of them, so it fails all of them alike.
  std::future<Peer> first = a.client().AcceptPair("111111");
  std::future<Peer> second = a.client().AcceptPair("222222");
  std::future<PairCode> requested = std::async(std::launch::async, [this] { return a.client().RequestPairCode(); });
  WaitForText(a, R"({"type":"pair_request"})");
  a.line().Text(R"({"type":"error","code":"invalid_code","message":"no such code"})");
  // Finds nothing left to fail. The codes and the text checked below must still be those of the
  // first error.
  a.line().Text(R"({"type":"error","code":"malformed","message":"later"})");
  std::string what;
  EXPECT_EQ(FailureOf(first, what), ErrorCode::kInvalidCode);
  EXPECT_EQ(what, "no such code");
  EXPECT_EQ(FailureOf(second, what), ErrorCode::kInvalidCode);
  try {
    requested.get();
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ErrorCode::kInvalidCode);
  }
  // A pair_complete for a code nobody waits for adds no peer.
  a.line().Text(R"({"type":"pair_complete","code":"111111","peer_id":"dev-q","peer_static_key":""})");
  EXPECT_THROW(a.client().Send("dev-q", AsBytes("x")), Error);
}

TEST_F(ClientPairing, CloseAndDestructionEndTheWaitsWithClosed) {
  a.Connect();
  std::future<Peer> accepting = a.client().AcceptPair("111111");
  std::future<PairCode> requested = std::async(std::launch::async, [this] { return a.client().RequestPairCode(); });
  WaitForText(a, R"({"type":"pair_request"})");
  // Called while the helper thread is still blocked in RequestPairCode, so Close has to wake it as
  // well as fail the future from AcceptPair.
  a.client().Close();
  std::string what;
  EXPECT_EQ(FailureOf(accepting, what), ErrorCode::kClosed);
  EXPECT_EQ(what, "strelix: client closed");
  try {
    requested.get();
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ErrorCode::kClosed);
  }
  try {
    // On this thread the call would otherwise give std::logic_error, as the next test shows; after
    // Close the answer is kClosed.
    a.client().RequestPairCode();
    ADD_FAILURE();
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), ErrorCode::kClosed);
  }

  b.Connect();
  std::future<Peer> dropped = b.client().AcceptPair("333333");
  // The destructor must complete the wait with kClosed; a promise that was merely destroyed would
  // give std::future_error instead.
  b.Drop();
  EXPECT_EQ(FailureOf(dropped, what), ErrorCode::kClosed);
}

TEST_F(ClientPairing, RequestPairCodeFromTheReceiveThreadIsRefused) {
  // The call would wait for a frame that this same thread has to deliver, so it must be refused at
  // once rather than block for good.
  a.Connect();
  // The test thread is the fake socket's receive thread.
  EXPECT_THROW(a.client().RequestPairCode(), std::logic_error);
}

TEST(PairCode, QrCodeUrlDropsTrailingSlashes) {
  const PairCode code{"42 x", 0, nullptr};
  EXPECT_EQ(code.QrCodeUrl("https://app.example//"), "https://app.example/pair?code=42 x");
  EXPECT_EQ(code.QrCodeUrl("https://app.example/base"), "https://app.example/base/pair?code=42 x");
  EXPECT_EQ(code.QrCodeUrl("///"), "/pair?code=42 x");
  EXPECT_EQ(code.QrCodeUrl(""), "/pair?code=42 x");
}

}  // namespace
}  // namespace strelix

// The relay client's work on its thread, with an in-memory websocket: frame dispatch, pairing
// waiters, handshake resolution and pinning, messages, the writer, and accept_pair's limits.
#include <gtest/gtest.h>

#include <deque>

#include "noise/primitives.h"
#include "relay/base64.h"
#include "relay/client_tasks.h"
#include "test_app.h"

namespace veltraxon_desktop_lib::strelix::client {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

// A websocket whose incoming messages the test lines up; what the client writes is recorded.
class FakeConnection final : public WebsocketConnection {
 public:
  // Read from the front. Tests may line up a whole conversation here before the reader starts.
  std::deque<Incoming> incoming;
  // One entry for each successful write: true for a text frame, false for a binary one, then the
  // data.
  std::vector<std::pair<bool, std::string>> written;
  // While set, write() reports an error and records nothing, so a failed frame leaves no trace in
  // `written`.
  bool fail_writes = false;

  // Hands out queued messages at once and waits only when there are none. The loop checks again
  // after each wake-up, because another reader may have emptied the queue first.
  Task<Incoming> read() override {
    while (incoming.empty()) co_await arrived_.wait();
    Incoming next = std::move(incoming.front());
    incoming.pop_front();
    co_return next;
  }
  // An empty result means success; a string is the error text.
  Task<std::optional<std::string>> write(bool text, std::string data) override {
    if (fail_writes) co_return "IO error: Broken pipe (os error 32)";
    written.emplace_back(text, std::move(data));
    co_return std::nullopt;
  }
  // Like close(), this puts the end of the stream behind the messages already queued, so a reader
  // still gets those first.
  void shut() noexcept override {
    incoming.push_back({Incoming::Kind::kFailed, "shut"});
    arrived_.notify_all();
  }
  void close() noexcept override {
    incoming.push_back({Incoming::Kind::kClosed, {}});
    arrived_.notify_all();
  }
  void add(Incoming message) {
    incoming.push_back(std::move(message));
    arrived_.notify_all();
  }

 private:
  // Notified after each push, never before, so that a woken reader finds the message.
  Signal arrived_;
};

// Queues the frames one after the other, as producers of the client do.
Task<void> push_all(Shared& shared, std::vector<OutFrame> frames) {
  // Waiting for each push keeps the order and respects the queue's limit: once it is full, the
  // next push suspends until a consumer makes room. The vector is taken by value so that it lives
  // as long as the coroutine.
  for (OutFrame& frame : frames) co_await shared.outgoing.push(std::move(frame));
}

Incoming text(const std::string& frame) { return {Incoming::Kind::kText, frame}; }
// Builds the envelope as it travels: the type byte first, then the payload. binary(3, {1, 2})
// gives the three bytes 03 01 02.
Incoming binary(std::uint8_t type, const noise::Bytes& payload) {
  std::string data(1, static_cast<char>(type));
  data.append(payload.begin(), payload.end());
  return {Incoming::Kind::kBinary, data};
}

// The client's shared state on a test event loop, with its pinned keys in a temporary folder.
class ClientState : public ::testing::Test {
 protected:
  ClientState() { reset("desk-b"); }

  // Starts over with a fresh Shared under another device id. The folder stays the same, so keys
  // already saved in peers.json are loaded again, and `ready`, `statuses` and `receivers` keep
  // their entries.
  void reset(const std::string& device_id) {
    Options options;
    options.device_id = device_id;
    options.device_token = "token";
    // The callbacks only record their arguments, so tests can compare both the calls and their
    // order.
    options.on_peer_ready = [this](const std::string& peer) { ready.push_back(peer); };
    options.on_peer_status = [this](const std::string& peer, bool online) { statuses.emplace_back(peer, online); };
    auto store = peerstore::PeerStore::load(dir.path() / "peers.json");
    shared = std::make_shared<Shared>(std::move(options), "ws://relay/ws", std::move(store).value());
  }

  // Runs the loop until `task` has finished, then whatever that made ready (waiters' wake-ups).
  template <class T>
  T run(Task<T> task) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    // An io_context that ran out of work stays stopped until it is restarted. Without this,
    // run_one() would return 0 at once, the task would never run and get() below would block for
    // good.
    io.restart();
    while (result.wait_for(0s) != std::future_status::ready && io.run_one() > 0) {
    }
    // Runs only what is ready and does not wait for timers, so a waiter's five-second limit does
    // not hold up the test.
    io.poll();
    return result.get();
  }
  Task<void> frame(std::string json) { return dispatch_text(*shared, std::move(json)); }
  // Static and given its state as an argument, so that a test can also run it on another event
  // loop. A failed decode is reported with EXPECT because the ASSERT macros contain a plain
  // return, which a coroutine does not allow.
  static Task<void> dispatch_text(Shared& shared, std::string json) {
    auto decoded = wire::WireMessage::decode(json);
    EXPECT_TRUE(decoded.ok()) << json;
    if (decoded.ok()) co_await dispatch(shared, decoded.value());
  }

  // A waiter for `code`, as accept_pair registers it; its result once the loop is idle.
  std::shared_ptr<std::optional<peer::PairResult>> wait_for(const std::string& code, bool initiate = true) {
    // `initiate` is true for a code this side accepted and false for one it showed. The returned
    // optional stays empty until a result arrives, so a test can tell an unanswered waiter from
    // one that was answered with an error.
    auto channel = make_one_shot<peer::PairResult>();
    shared->pair_waiters.insert_or_assign(code, PairWaiter{std::move(channel.first), initiate});
    auto result = std::make_shared<std::optional<peer::PairResult>>();
    // The coroutine below keeps a reference to this element. A deque leaves such references valid
    // when more receivers are appended; a vector could move them.
    receivers.push_back(std::move(channel.second));
    asio::co_spawn(io, receive(receivers.back(), result), asio::detached);
    return result;
  }
  static Task<void> receive(OneShotReceiver<peer::PairResult>& receiver,
                            std::shared_ptr<std::optional<peer::PairResult>> result) {
    // If the time runs out or the sender goes away without a value, the result is left empty.
    auto received = co_await receiver.receive_until(std::chrono::steady_clock::now() + 5s);
    if (received.value) *result = std::move(received.value);
  }

  // The Noise message of the index-th queued binary envelope.
  noise::Bytes handshake_message(std::size_t index) const {
    // The index counts binary envelopes only, not JSON frames. at() throws when there are too few,
    // and the type byte is cut off because the Noise session expects the bare message.
    const noise::Bytes envelope = queued_envelopes().at(index);
    return noise::Bytes(envelope.begin() + 1, envelope.end());
  }

  // Looks at the queue without taking anything out, so counts in a test add up over all frames
  // queued so far.
  std::vector<noise::Bytes> queued_envelopes() const {
    std::vector<noise::Bytes> envelopes;
    for (const OutFrame& frame : shared->outgoing.items()) {
      if (const auto* bytes = std::get_if<noise::Bytes>(&frame)) envelopes.push_back(*bytes);
    }
    return envelopes;
  }

  // Declared first and therefore destroyed last: the folder outlives the shared state whose key
  // store lies in it.
  TempDir dir;
  asio::io_context io;
  std::shared_ptr<Shared> shared;
  std::deque<OneShotReceiver<peer::PairResult>> receivers;
  std::vector<std::string> ready;
  std::vector<std::pair<std::string, bool>> statuses;
};

// The other device: the Noise core's responder with a key of its own.
struct Peer {
  // Must stay above `session`, whose initializer reads it: members are initialized in the order of
  // their declaration.
  crypto::PrivateKey key = crypto::PrivateKey::generate();
  veltraxon::noise::Session session =
      veltraxon::noise::Session::StartAsResponder(veltraxon::noise::KeypairFromPrivate(key.secret()));
  std::string public_base64() const { return key.public_key().to_base64(); }
};

// An error frame names no code, so it ends every pairing still in `pair_waiters`. A waiter already
// moved to its peer is waiting for a handshake, not for the relay, and has to survive.
TEST_F(ClientState, AnErrorFrameFailsEveryWaitingPairingWithACopy) {
  auto first = wait_for("111");
  auto request = wait_for(kRequestWaiter, false);
  shared->peers.try_emplace("p", "");
  auto handed = make_one_shot<peer::PairResult>();
  shared->peers.at("p").set_first_pair_waiter(std::move(handed.first));

  run(frame(R"({"type":"error","code":"invalid_code","message":"no such code"})"));
  EXPECT_TRUE(shared->pair_waiters.empty());
  for (const auto& result : {first, request}) {
    ASSERT_TRUE(*result && (*result)->error);
    EXPECT_EQ((*result)->error->kind(), errors::Kind::kServer);
    // The known code "invalid_code" becomes readable text and the relay's message follows it.
    EXPECT_EQ((*result)->error->text(), "internal server error: invalid pairing code: no such code");
  }
  EXPECT_TRUE(shared->peers.at("p").has_first_pair_waiter()) << "a waiter handed to its peer is not failed";

  auto bare = wait_for("222");
  // With neither code nor message in the frame, the generic text stands in for the missing part.
  run(frame(R"({"type":"error"})"));
  EXPECT_EQ((*bare)->error->text(), "internal server error: internal server error");
}

// The answer carries no reference to a request, so it goes to the one waiter under kRequestWaiter.
// A pairing that waits for an accepted code must stay registered and unanswered.
TEST_F(ClientState, APairCodeAnswersOnlyTheRequestWaiter) {
  run(frame(R"({"type":"pair_code","code":"123456","expires_in":300})"));  // nobody waits: nothing happens
  auto request = wait_for(kRequestWaiter, false);
  auto other = wait_for("999");
  run(frame(R"({"type":"pair_code","code":"123456","expires_in":300})"));
  ASSERT_TRUE(*request);
  EXPECT_FALSE((*request)->error);
  EXPECT_EQ((*request)->code, "123456");
  EXPECT_EQ((*request)->expires_in, 300U);
  EXPECT_EQ(shared->pair_waiters.count("999"), 1U);
  EXPECT_FALSE(*other);
}

// Follows a waiter from `pair_waiters` to the peer it belongs to. The frame records the peer in
// any case, but only a code with a waiter hands that waiter over, and only an accepted code makes
// this side start the handshake.
TEST_F(ClientState, PairCompleteRecordsThePeerAndStartsTheHandshakeForAnAcceptedCode) {
  wait_for("555");
  run(frame(R"({"type":"pair_complete","code":"555"})"));  // no peer id: dropped
  EXPECT_EQ(shared->pair_waiters.count("555"), 1U);
  EXPECT_TRUE(shared->peers.empty());

  run(frame(R"({"type":"pair_complete","code":"","peer_id":"p1","peer_static_key":"k1"})"));
  EXPECT_EQ(shared->peers.at("p1").announced_static_key(), "k1");
  EXPECT_EQ(shared->pair_waiters.count("555"), 1U) << "an empty code consults no waiter";
  run(frame(R"({"type":"pair_complete","code":"777","peer_id":"p1"})"));
  EXPECT_EQ(shared->peers.at("p1").announced_static_key(), "k1") << "no key in the frame: the old one stays";
  run(frame(R"({"type":"pair_complete","peer_id":"p1","peer_static_key":"k2"})"));
  EXPECT_EQ(shared->peers.at("p1").announced_static_key(), "k2");

  run(frame(R"({"type":"pair_complete","code":"555","peer_id":"cloud","peer_static_key":"kc"})"));
  EXPECT_TRUE(shared->pair_waiters.empty());
  // The pairing is not answered yet: its waiter now sits with the peer until the handshake ends.
  EXPECT_TRUE(shared->peers.at("cloud").has_first_pair_waiter());
  EXPECT_EQ(shared->peers.at("cloud").current_state(), noise::State::kHandshaking);
  const auto envelopes = queued_envelopes();
  ASSERT_EQ(envelopes.size(), 1U);
  // One type byte and a handshake message of 32 bytes.
  EXPECT_EQ(envelopes[0].size(), 33U);
  EXPECT_EQ(envelopes[0][0], noise::kHandshakeEnvelope);

  // The side that showed the code answers the peer's handshake instead of starting one.
  wait_for("888", false);
  run(frame(R"({"type":"pair_complete","code":"888","peer_id":"other"})"));
  EXPECT_TRUE(shared->peers.at("other").has_first_pair_waiter());
  // No session exists until the peer's first message arrives, so the count of envelopes stays at
  // one.
  EXPECT_FALSE(shared->peers.at("other").current_state());
  EXPECT_EQ(queued_envelopes().size(), 1U);
}

// Seven frames give six callbacks: the one without a peer id is dropped, and a missing "online"
// counts as offline. As the smaller id starts the rekey, at most one of the two sides does so.
TEST_F(ClientState, PeerStatusReachesTheCallbackAndTheSmallerIdRekeys) {
  reset("abc");
  for (const char* id : {"abd", "ab", "abc"}) shared->peers.try_emplace(id, "");
  run(frame(R"({"type":"peer_status","peer_id":"abd","online":true})"));
  run(frame(R"({"type":"peer_status","peer_id":"ab","online":true})"));
  run(frame(R"({"type":"peer_status","peer_id":"abc","online":true})"));
  // This id is larger than "abc", yet nothing is started, because no such peer is recorded; only
  // the callback hears of it.
  run(frame(R"({"type":"peer_status","peer_id":"zzz","online":true})"));
  run(frame(R"({"type":"peer_status","peer_id":"abd","online":false})"));
  run(frame(R"({"type":"peer_status","peer_id":"abd"})"));
  run(frame(R"({"type":"peer_status","online":true})"));
  EXPECT_EQ(statuses, (std::vector<std::pair<std::string, bool>>{
                          {"abd", true}, {"ab", true}, {"abc", true}, {"zzz", true}, {"abd", false}, {"abd", false}}));
  EXPECT_TRUE(shared->peers.at("abd").has_pending()) << "abc < abd: this side rekeys";
  EXPECT_FALSE(shared->peers.at("ab").has_pending()) << "the shorter id is the smaller";
  EXPECT_FALSE(shared->peers.at("abc").has_pending()) << "equal ids start nothing";
  EXPECT_EQ(queued_envelopes().size(), 1U);
  // With signed characters 0x80 would be -128 and sort before 0x7f, and two devices could disagree
  // about who starts.
  EXPECT_TRUE(id_smaller("a\x7f", "a\x80")) << "bytes compare unsigned";
}

// Plays a whole handshake: the client's first message is taken from its queue, the other side's
// reply is passed back in, and the client's last message completes the other side. Only then is
// the key pinned and the waiter answered.
TEST_F(ClientState, AnAcceptedHandshakePinsTheKeyAndAnswersTheWaiter) {
  Peer cloud;
  auto result = wait_for("555");
  run(frame(R"({"type":"pair_complete","code":"555","peer_id":"cloud","peer_static_key":")" + cloud.public_base64() + "\"}"));
  const noise::Bytes first = handshake_message(0);
  const auto second = cloud.session.HandleHandshakeMessage(first);
  // The handler takes the message without its type byte, which is why the reply can go in as it
  // is.
  run(handle_handshake_envelope(*shared, *second.reply));

  ASSERT_TRUE(*result);
  ASSERT_FALSE((*result)->error) << (*result)->error->text();
  EXPECT_EQ((*result)->peer_id, "cloud");
  EXPECT_EQ((*result)->peer_static_key->to_base64(), cloud.public_base64());
  EXPECT_EQ(ready, std::vector<std::string>{"cloud"});
  EXPECT_EQ(shared->peer_store.peers().at("cloud").static_key, cloud.public_base64());
  // The pin must reach the disk too, or the next start would accept another key for this peer.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "peers.json"));

  const auto envelopes = queued_envelopes();
  ASSERT_EQ(envelopes.size(), 2U);
  // The type byte and 64 bytes of handshake; subspan(1) below removes the former again.
  EXPECT_EQ(envelopes[1].size(), 65U);
  cloud.session.HandleHandshakeMessage(noise::ByteView(envelopes[1]).subspan(1));
  EXPECT_EQ(cloud.session.state(), veltraxon::noise::SessionState::kEstablished);

  // Transport messages from the peer reach the incoming queue, with their time of receipt.
  IncomingQueue incoming(kQueueCapacity);
  handle_transport_envelope(*shared, cloud.session.Encrypt(noise::Bytes{'h', 'i'}), incoming);
  // These bytes do not authenticate under the session. The messages sent afterwards still arrive,
  // so a forged one does not end the session.
  handle_transport_envelope(*shared, noise::Bytes(20, 0), incoming);  // forged: dropped
  const auto message = incoming.pop(std::chrono::steady_clock::now());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->peer_id, "cloud");
  EXPECT_EQ(message->payload, (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(message->received_at->size(), 20U);
  EXPECT_FALSE(incoming.pop(std::chrono::steady_clock::now()));

  // A full queue drops what comes next, and takes messages again once there is room.
  for (std::size_t i = 0; i < kQueueCapacity + 1; ++i) {
    handle_transport_envelope(*shared, cloud.session.Encrypt(noise::Bytes{static_cast<std::uint8_t>(i)}), incoming);
  }
  // A deadline of now takes what is there and does not wait. One free place is enough for the next
  // message to be accepted.
  ASSERT_TRUE(incoming.pop(std::chrono::steady_clock::now()));
  handle_transport_envelope(*shared, cloud.session.Encrypt(noise::Bytes{0xEE}), incoming);
  std::vector<std::uint8_t> last;
  while (auto next = incoming.pop(std::chrono::steady_clock::now())) last = next->payload;
  EXPECT_EQ(last, std::vector<std::uint8_t>{0xEE});
}

// Each block fails the handshake at a different check: the message itself, the key the relay
// announced, and the key pinned earlier. In each, the waiter must get the error rather than wait
// for its limit.
TEST_F(ClientState, RefusedHandshakesAnswerTheWaiterWithTheirError) {
  {
    // Message 2 that does not authenticate.
    Peer cloud;
    auto result = wait_for("1");
    run(frame(R"({"type":"pair_complete","code":"1","peer_id":"cloud"})"));
    const noise::Bytes first = handshake_message(0);
    auto second = *cloud.session.HandleHandshakeMessage(first).reply;
    // A single flipped bit is enough to make the authentication fail.
    second[60] ^= 1;
    run(handle_handshake_envelope(*shared, second));
    ASSERT_TRUE(*result && (*result)->error);
    EXPECT_EQ((*result)->error->text(), "internal server error: handshake with cloud failed");
    EXPECT_TRUE(ready.empty());
  }
  {
    // A key the relay did not announce: refused, not pinned, no session left to use.
    reset("desk-b");
    Peer cloud;
    auto result = wait_for("2");
    // Announces the key of an unrelated device, while the handshake itself is sound and proves the
    // key of `cloud`.
    run(frame(R"({"type":"pair_complete","code":"2","peer_id":"cloud","peer_static_key":")" +
              crypto::PrivateKey::generate().public_key().to_base64() + "\"}"));
    const noise::Bytes first = handshake_message(0);
    run(handle_handshake_envelope(*shared, *cloud.session.HandleHandshakeMessage(first).reply));
    ASSERT_TRUE(*result && (*result)->error);
    EXPECT_EQ((*result)->error->kind(), errors::Kind::kKeyMismatch);
    EXPECT_TRUE(shared->peer_store.peers().empty());
    EXPECT_FALSE(shared->peers.at("cloud").current_state());
  }
  {
    // Another key pinned for the peer already.
    reset("desk-b");
    // An empty result means no error: the peer was unknown, so this text is now its pinned key.
    ASSERT_FALSE(shared->peer_store.pin_or_verify("cloud", "pinned-before"));
    Peer cloud;
    auto result = wait_for("3");
    // Without an announced key, the pinned one is all that the authenticated key can be compared
    // with.
    run(frame(R"({"type":"pair_complete","code":"3","peer_id":"cloud"})"));
    const noise::Bytes first = handshake_message(0);
    run(handle_handshake_envelope(*shared, *cloud.session.HandleHandshakeMessage(first).reply));
    ASSERT_TRUE(*result && (*result)->error);
    EXPECT_EQ((*result)->error->text(), "peer's authenticated key does not match the pinned key (cloud)");
    EXPECT_TRUE(ready.empty());
  }
}

// Everything is lined up before the reader starts, with the waiter already registered. Had the
// frame of type "Error" been taken for an error, the waiter would hold the generic text and not
// "rate limited"; types are therefore case-sensitive.
TEST_F(ClientState, TheReaderDropsWhatItCannotUseAndEndsWithTheStream) {
  FakeConnection connection;
  IncomingQueue incoming(kQueueCapacity);
  connection.add(text("not json"));
  connection.add(text(R"({"code":"x"})"));
  connection.add(text(R"({"type":"Error"})"));
  connection.add(text(R"({"type":"welcome","protocol_version":1})"));
  connection.add({Incoming::Kind::kBinary, ""});
  connection.add(binary(3, noise::Bytes{1, 2}));
  connection.add(binary(1, noise::Bytes{}));  // no peer yet: dropped
  connection.add(binary(2, noise::Bytes(20, 0)));
  auto waiter = wait_for("1");
  connection.add(text(R"({"type":"error","code":"rate_limited"})"));
  connection.add({Incoming::Kind::kClosed, ""});
  // A regular close has a fixed text, while a failure is passed on in the words of the connection.
  EXPECT_EQ(run(run_read(*shared, connection, incoming)), "connection closed");
  EXPECT_EQ((*waiter)->error->text(), "internal server error: rate limited") << "the frame after the junk was handled";
  EXPECT_TRUE(shared->peers.empty());

  connection.add({Incoming::Kind::kFailed, "IO error: Connection reset by peer (os error 104)"});
  EXPECT_EQ(run(run_read(*shared, connection, incoming)), "IO error: Connection reset by peer (os error 104)");
}

TEST_F(ClientState, TheWriterSendsQueuedFramesInOrderAndGoesOnAfterAFailedWrite) {
  FakeConnection connection;
  // Handed to the writer by reference, so it has to outlive the coroutine; writing.get() at the
  // end sees to that.
  bool stop = false;
  run(push_all(*shared, {wire::WireMessage::ping(), noise::Bytes{1, 2, 3}, wire::WireMessage::pair_accept("42")}));
  auto writing = asio::co_spawn(io, run_write(*shared, connection, stop), asio::use_future);
  io.restart();
  // The writer does not end by itself but waits for more frames, so the loop runs for a limited
  // time.
  io.run_for(100ms);
  EXPECT_EQ(connection.written, (std::vector<std::pair<bool, std::string>>{
                                    {true, R"({"type":"ping"})"}, {false, "\x01\x02\x03"},
                                    {true, R"({"type":"pair_accept","code":"42"})"}}));
  connection.fail_writes = true;
  // run() also polls the loop after the push, which lets the writer take this frame while writes
  // still fail. The frame is lost, but the next one must go out.
  run(push_all(*shared, {wire::WireMessage::ping()}));
  connection.fail_writes = false;
  run(push_all(*shared, {wire::WireMessage::pair_accept("43")}));
  EXPECT_EQ(connection.written.back().second, R"({"type":"pair_accept","code":"43"})");
  stop = true;
  // Setting the flag does not wake a writer that waits on an empty queue. Without this call it
  // would go on waiting and io.run() would not return.
  shared->outgoing.wake_consumer();
  io.restart();
  io.run();
  writing.get();
}

TEST_F(ClientState, AcceptPairGivesUpWhileTheQueueIsFullAndFailsWhenItIsClosed) {
  // Fills the queue exactly; one frame more would suspend, since no writer runs.
  run(push_all(*shared, std::vector<OutFrame>(kQueueCapacity, wire::WireMessage::ping())));
  // An empty optional means that the time ran out, as opposed to a result that holds an error.
  const auto given_up = run(accept_pair_task(shared, "42", std::chrono::steady_clock::now() + 50ms));
  EXPECT_FALSE(given_up) << "given up: nothing to report";
  EXPECT_EQ(shared->outgoing.size(), kQueueCapacity) << "the frame was not queued";
  EXPECT_EQ(shared->pair_waiters.count("42"), 1U) << "the waiter stays registered";

  shared->outgoing.close();
  // With no time limit, only the closed queue can end this call. Unlike the one that gave up, it
  // removes its waiter.
  const auto closed = run(accept_pair_task(shared, "43", std::chrono::steady_clock::time_point::max()));
  ASSERT_TRUE(closed && !closed->ok());
  EXPECT_EQ(closed->error().text(), "client closed");
  EXPECT_EQ(shared->pair_waiters.count("43"), 0U);
}

// The second call takes over the entry for "42", which leaves the first without a sender; it ends
// at once although it has no time limit.
TEST_F(ClientState, AcceptPairForTheSameCodeTwiceClosesTheFirstCall) {
  auto first = asio::co_spawn(io, accept_pair_task(shared, "42", std::chrono::steady_clock::time_point::max()),
                              asio::use_future);
  auto second = asio::co_spawn(io, accept_pair_task(shared, "42", std::chrono::steady_clock::time_point::max()),
                               asio::use_future);
  io.run_for(200ms);
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(first.get()->error().text(), "client closed");
  EXPECT_EQ(shared->outgoing.size(), 2U) << "both pair_accept frames were queued";

  // A result without a key is no paired peer either.
  auto& waiter = shared->pair_waiters.at("42");
  // Neither an error nor a key is set here. Success needs the peer's key, so this ends like a
  // closed client.
  waiter.result_sender.send(peer::PairResult{});
  io.restart();
  io.run_for(200ms);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(second.get()->error().text(), "client closed");
}

// Runs on the client's event loop, where `peers` is changed, so the test's thread need not read
// the map itself. The arguments are copies, which the coroutine keeps for as long as it runs.
Task<bool> waits_for_handshake(std::shared_ptr<Shared> shared, std::string peer) {
  co_return shared->peers.at(peer).has_first_pair_waiter();
}

// By the time of the abort the waiter has left `pair_waiters` and sits with the peer, so an abort
// that cleared only that map would miss it.
TEST_F(ClientState, AnAbortEndsAPairingAlsoWhileItWaitsForThePeersHandshake) {
  // On the client's own thread, as the program runs it: the abort comes from another thread.
  auto [io_thread, lease] = IoThread::start();
  auto& context = io_thread->context();
  // Spawned before the relay's answer on the same loop, so the code is registered when the answer
  // is handled.
  auto pairing = asio::co_spawn(context, accept_pair_task(shared, "555", std::chrono::steady_clock::time_point::max()),
                                asio::use_future);
  // The relay answers the code; the handshake with the peer has begun when the abort comes.
  asio::co_spawn(context, dispatch_text(*shared, R"({"type":"pair_complete","code":"555","peer_id":"cloud"})"),
                 asio::use_future)
      .get();
  ASSERT_TRUE(asio::co_spawn(context, waits_for_handshake(shared, "cloud"), asio::use_future).get());

  abort_client(shared, *io_thread);
  // The call itself has no deadline, so becoming ready within two seconds can only come from the
  // abort.
  ASSERT_EQ(pairing.wait_for(2s), std::future_status::ready) << "the pairing waited out its own limit";
  const auto result = pairing.get();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().text(), "client closed");
  lease.reset();
}

// A known code is replaced by its text. An unknown one such as "x" does not appear at all, but the
// message behind it is kept.
TEST(ClientErrors, ErrCloneKeepsTheWholeText) {
  const errors::Error copy = err_clone(errors::error_for_code("invalid_code", "bad"));
  EXPECT_EQ(copy.kind(), errors::Kind::kServer);
  EXPECT_EQ(copy.text(), "internal server error: invalid pairing code: bad");
  EXPECT_EQ(err_clone(errors::error_for_code("x", "y")).text(), "internal server error: internal server error: y");
}

// The checks come in a fixed order: device id, token, then URL. A blank token counts as given, so
// the third call gets as far as the URL.
TEST(ClientConnect, RefusesMissingCredentialsBeforeAnythingElse) {
  const TempDir dir;
  Options options;
  options.peer_store_path = dir.path() / "missing" / "peers.json";
  EXPECT_EQ(connect("ws://127.0.0.1:1/ws", options).error().text(), "auth failed: device_id is required");
  options.device_id = "d";
  EXPECT_EQ(connect("ws://127.0.0.1:1/ws", options).error().text(), "auth failed: device_token is required");
  options.device_token = " ";
  EXPECT_EQ(connect("nothing", options).error().text(), "connection error: relative URL without a base");
  // The key store's folder must not appear for a connection that was refused.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace veltraxon_desktop_lib::strelix::client

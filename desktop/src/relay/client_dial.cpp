#include "relay/client_tasks.h"
#include "relay/url.h"

namespace veltraxon_desktop_lib::strelix::client {
namespace {

constexpr std::uint32_t kProtocolVersion = 1;
constexpr std::chrono::seconds kWelcomeWait{10};
// The name lookup, TCP, TLS and the opening handshake together.
constexpr std::chrono::seconds kOpeningWait{15};

struct WelcomeRace {
  bool read_done = false;
  bool timed_out = false;
};

// Shuts the connection when the timer fires before the read has finished. (Armed outside the
// coroutine: GCC 12 mishandles lambdas that capture a coroutine's locals.)
void arm_welcome_deadline(asio::steady_timer& timer, std::shared_ptr<WelcomeRace> race,
                          WebsocketConnection& connection) {
  timer.async_wait([race = std::move(race), &connection](const boost::system::error_code& error) {
    if (error || race->read_done) return;
    race->timed_out = true;
    connection.shut();
  });
}

// The first message of a connection, or the time-out: a timer that fires first shuts the socket,
// which ends the read. A message that arrives together with the deadline is taken.
Task<Result<std::string, errors::Error>> read_welcome_text(WebsocketConnection& connection, std::stop_token stop) {
  const auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<WelcomeRace>();
  asio::steady_timer timer(executor, kWelcomeWait);
  arm_welcome_deadline(timer, race, connection);
  const ShutOnStop stopped(executor, std::move(stop), connection);
  Incoming first = co_await connection.read();
  race->read_done = true;
  timer.cancel();
  if (stopped.triggered()) co_return errors::Error::closed();
  switch (first.kind) {
    case Incoming::Kind::kText:
      co_return std::move(first.data);
    case Incoming::Kind::kFailed:
      if (race->timed_out) co_return errors::Error::timeout();
      co_return errors::Error::connection(std::move(first.data));
    case Incoming::Kind::kBinary:
    case Incoming::Kind::kClosed:
      break;
  }
  co_return errors::Error::auth("expected a text welcome frame");
}

std::string optional_text(const std::optional<std::uint32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

}  // namespace

Task<Result<Connection, errors::Error>> dial(Shared& shared) {
  auto parsed = Url::parse(shared.url);
  if (auto* message = std::get_if<std::string>(&parsed)) co_return errors::Error::connection(std::move(*message));
  Url& url = std::get<Url>(parsed);
  url.append_query_pair("device_id", shared.options.device_id);
  url.append_query_pair("token", shared.options.device_token);

  // Named, not temporaries in the co_await: GCC 12 destroys such temporaries twice.
  OpeningLimit limit{deadline_after(kOpeningWait), shared.abort.get_token()};
  auto opened = co_await open_websocket(url, std::move(limit));
  if (!opened) co_return std::move(opened).error();
  Connection connection = std::move(opened).value();

  std::stop_token stop = shared.abort.get_token();
  auto text = co_await read_welcome_text(*connection, std::move(stop));
  if (!text) co_return std::move(text).error();
  auto decoded = wire::WireMessage::decode(text.value());
  if (!decoded.ok()) co_return errors::Error::auth(decoded.error());
  const wire::WireMessage& welcome = decoded.value();
  if (welcome.type == "error") {
    co_return errors::error_for_code(welcome.code.value_or(""), welcome.message.value_or(""));
  }
  if (welcome.type != "welcome") co_return errors::Error::auth("unexpected first frame type: " + welcome.type);
  if (welcome.protocol_version != kProtocolVersion) {
    co_return errors::Error::auth("unsupported protocol_version " + optional_text(welcome.protocol_version) +
                                  " (this SDK implements " + std::to_string(kProtocolVersion) + ")");
  }

  // Peers already in the table keep everything they have; a repeated id keeps its first entry.
  for (const wire::WirePeer& peer : welcome.peers.value_or(std::vector<wire::WirePeer>{})) {
    shared.peers.try_emplace(peer.id, peer.static_key);
  }

  const std::string announce = wire::WireMessage::announce_key(shared.options.private_key.public_key().to_base64()).encode();
  if (auto failure = co_await connection->write(true, announce)) co_return errors::Error::connection(std::move(*failure));
  co_return std::move(connection);
}

}  // namespace veltraxon_desktop_lib::strelix::client

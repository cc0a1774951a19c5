#include "relay/client.h"

#include <exception>

#include "relay/client_tasks.h"
#include "relay/url.h"
#include "relay/websocket.h"

namespace veltraxon_desktop_lib::strelix::client {
namespace {

constexpr const char* kDefaultPeerStore = "~/.strelix/peers.json";

// Opens the first connection and hands it to the connection task.
Task<errors::MaybeError> start(std::shared_ptr<Shared> shared, std::shared_ptr<IncomingQueue> incoming) {
  auto connection = co_await dial(*shared);
  if (!connection) co_return std::move(connection).error();
  asio::co_spawn(co_await asio::this_coro::executor,
                 connection_task(shared, std::move(connection).value(), std::move(incoming)),
                 [](const std::exception_ptr&) {});
  co_return std::nullopt;
}

}  // namespace

Messages::~Messages() {
  if (queue_) queue_->close_receiving();
}

std::optional<Message> Messages::next(std::optional<std::chrono::steady_clock::time_point> deadline) {
  return queue_->pop(deadline);
}

Result<PairedPeer, errors::Error> Client::accept_pair(const std::string& code) {
  // Without a limit of its own the call always finishes: by its result or its 10 s limit.
  auto result = accept_pair(code, std::chrono::steady_clock::time_point::max());
  if (!result) return errors::Error::timeout();
  return std::move(*result);
}

std::optional<Result<PairedPeer, errors::Error>> Client::accept_pair(const std::string& code,
                                                                     std::chrono::steady_clock::time_point give_up_at,
                                                                     std::stop_token stop) {
  // On the client's own thread the wait below could never end.
  if (io_->on_this_thread()) return Result<PairedPeer, errors::Error>(errors::Error::closed());
  try {
    auto result = asio::co_spawn(io_->context(), accept_pair_task(shared_, code, give_up_at), asio::use_future);
    const std::stop_callback abort_on_stop(stop, [this] { abort(); });
    return result.get();
  } catch (const std::exception&) {
    return Result<PairedPeer, errors::Error>(errors::Error::closed());
  }
}

void Client::close() {
  shared_->closed.store(true);
  // Wakes the tasks that wait on `shutdown` now; the flag covers those that wait later.
  asio::post(io_->context(), [weak = std::weak_ptr<Shared>(shared_)] {
    const auto shared = weak.lock();
    if (!shared) return;
    shared->shutdown.notify_all();
    if (shared->live != nullptr) shared->live->close();
  });
}

void Client::abort() { abort_client(shared_, *io_); }

void abort_client(const std::shared_ptr<Shared>& shared_state, IoThread& io) {
  shared_state->closed.store(true);
  shared_state->abort.request_stop();
  asio::post(io.context(), [weak = std::weak_ptr<Shared>(shared_state)] {
    const auto shared = weak.lock();
    if (!shared) return;
    shared->shutdown.notify_all();
    // Dropping the waiters ends every waiting pairing with kClosed, also one whose code the relay
    // has answered and that now waits for the peer's handshake; a closed queue ends one that still
    // waits for room.
    shared->pair_waiters.clear();
    for (auto& [id, peer] : shared->peers) peer.take_first_pair_waiter();
    shared->outgoing.close();
    if (shared->live != nullptr) shared->live->shut();
  });
}

Result<std::string, errors::Error> normalise_url(const std::string& url) {
  auto parsed = Url::parse(url);
  if (auto* message = std::get_if<std::string>(&parsed)) return errors::Error::connection(std::move(*message));
  Url& result = std::get<Url>(parsed);
  if (result.scheme() == "http") {
    result.set_scheme("ws");
  } else if (result.scheme() == "https") {
    result.set_scheme("wss");
  } else if (result.scheme() != "ws" && result.scheme() != "wss") {
    return errors::Error::connection("unsupported scheme: " + result.scheme());
  }
  return result.serialize();
}

errors::Error err_clone(const errors::Error& error) { return errors::Error::server(error.text()); }

Result<std::pair<Client, Messages>, errors::Error> connect(const std::string& url, Options options,
                                                           std::stop_token stop) {
  if (options.device_id.empty()) return errors::Error::auth("device_id is required");
  if (options.device_token.empty()) return errors::Error::auth("device_token is required");
  auto normalised = normalise_url(url);
  if (!normalised) return std::move(normalised).error();
  auto store = peerstore::PeerStore::load(options.peer_store_path.value_or(kDefaultPeerStore));
  if (!store) return std::move(store).error();

  auto [io, lease] = IoThread::start();
  auto incoming = std::make_shared<IncomingQueue>(kQueueCapacity);
  auto shared = std::make_shared<Shared>(std::move(options), std::move(normalised).value(), std::move(store).value());
  errors::MaybeError failed;
  try {
    auto started = asio::co_spawn(io->context(), start(shared, incoming), asio::use_future);
    const std::stop_callback abort_on_stop(stop, [&shared] { shared->abort.request_stop(); });
    failed = started.get();
  } catch (const std::exception& error) {
    failed = errors::Error::connection(error.what());
  }
  if (failed) return std::move(*failed);  // the thread ends once the lease is gone: nothing runs on
  return std::pair<Client, Messages>(Client(std::move(shared), std::move(io), std::move(lease)),
                                     Messages(std::move(incoming)));
}

}  // namespace veltraxon_desktop_lib::strelix::client

#include "relay_transport.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <strelix/error.h>
#include <strelix/peer_store.h>

#include "common/backoff.h"
#include "common/thread_name.h"
#include "log_text.h"

namespace veltraxon::gateway {

namespace {

constexpr const char* kDefaultKeyPath = "~/.strelix/device.key";
constexpr const char* kPeerStorePath = "~/.strelix/peers.json";

// "~/x" becomes "$HOME/x" when HOME is set and not empty; every other path (a lone "~", "~user/x")
// stays as it is.
std::string expand_leading_tilde(const std::string& path) {
  if (path.size() <= 1 || !path.starts_with("~/")) {
    return path;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    spdlog::warn("HOME is not set; '{}' is used as it stands, relative to the working directory",
                 log_text(path));
    return path;
  }
  return std::string(home) + path.substr(1);
}

// The device key is a secret: a key file that others may read is narrowed to the owner, with a
// warning, before it is used.
void narrow_key_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
    return;
  }
  const auto mode = static_cast<unsigned>(info.st_mode & 07777);
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    spdlog::warn("device key file '{}' can be read by others (mode {:04o}) and could not be narrowed: {}",
                 log_text(path), mode, std::strerror(errno));
    return;
  }
  spdlog::warn("device key file '{}' could be read by others (mode {:04o}); narrowed to 0600", log_text(path), mode);
}

// Network failures, time-outs and a relay that is overloaded pass; a refusal of the device by the
// relay (an unknown device or token answered in place of the welcome, a key that does not match
// its record, a request it calls malformed) and local key or file problems stay whatever is retried.
bool mendable_by_retry(strelix::ErrorCode code) {
  switch (code) {
    case strelix::ErrorCode::kConnection:
    case strelix::ErrorCode::kTimeout:
    case strelix::ErrorCode::kRateLimited:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<RelayTransport> RelayTransport::from_config(const std::string& url,
                                                            const std::string& credentials_path) {
  try {
    return std::make_unique<RelayTransport>(url, read_relay_credentials(credentials_path));
  } catch (const RelayCredentialsError& error) {
    // Reported by start, which ends the gateway's start-up with it.
    return std::make_unique<RelayTransport>(url, RelayCredentials{}, error.what());
  }
}

RelayTransport::RelayTransport(std::string url, RelayCredentials credentials,
                               std::optional<std::string> credentials_problem)
    : url_(std::move(url)),
      credentials_(std::move(credentials)),
      credentials_problem_(std::move(credentials_problem)) {}

RelayTransport::~RelayTransport() {
  try {
    stop();
  } catch (const std::exception& error) {
    spdlog::error("relay transport teardown: {}", log_text(error.what()));
  }
}

void RelayTransport::start() {
  if (running_.load() || connector_.joinable()) {
    return;
  }
  if (credentials_problem_) {
    throw std::runtime_error(*credentials_problem_);
  }
  if (credentials_.device_id.empty() || credentials_.device_token.empty()) {
    spdlog::error(
        "relay transport requires device_id and device_token (obtained via strelix's 'POST "
        "/api/v1/devices' or the 'strelix pair <name>' CLI, see gateway/docs/relay-transport.md); "
        "not starting");
    return;
  }
  if (closer_.joinable()) {
    closer_.join();  // a client closed by an earlier stop
  }
  stopping_ = false;
  strelix::Options options = make_options();  // a key file problem leaves start here

  if (std::unique_ptr<strelix::Client> client = connect_once(options, {})) {
    keep_client(std::move(client));
    return;
  }
  // Without a connection the gateway would serve nobody until restarted: keep trying.
  connector_ = std::jthread([this, options = std::move(options)](const std::stop_token& stop) {
    name_this_thread("relay-connect");
    retry_connect(stop, options);
  });
}

strelix::Options RelayTransport::make_options() {
  strelix::Options options;
  options.device_id = credentials_.device_id;
  options.device_token = credentials_.device_token;
  options.private_key = load_device_key();
  options.peer_store_path = expand_leading_tilde(kPeerStorePath);
  if (options.peer_store_path.starts_with("~")) {
    // Without a home the path stays relative to the working directory, as the key's does; the SDK
    // would otherwise read an empty HOME as "" and put the file at /.strelix/peers.json.
    options.peer_store_path = "./" + options.peer_store_path;
  }
  // Read here first, so that a broken file ends the start with its own words (each connection
  // reads it again).
  strelix::PeerStore::Load(options.peer_store_path);
  options.ping_interval = std::chrono::seconds(30);
  options.reconnect_min_wait = std::chrono::seconds(1);
  options.reconnect_max_wait = std::chrono::seconds(60);
  add_callbacks(options);
  return options;
}

strelix::PrivateKey RelayTransport::load_device_key() const {
  const std::string key_path = expand_leading_tilde(
      credentials_.private_key_path.empty() ? kDefaultKeyPath : credentials_.private_key_path);
  narrow_key_file(key_path);
  strelix::PrivateKey key = strelix::PrivateKey::LoadOrGenerate(key_path);
  if (std::all_of(key.bytes.begin(), key.bytes.end(), [](auto byte) { return byte == 0; })) {
    throw std::runtime_error("device key file '" + key_path + "' holds an all-zero key, which is no valid key");
  }
  return key;
}

void RelayTransport::add_callbacks(strelix::Options& options) {
  options.on_reconnected = [this] {
    note_sdk_thread();
    spdlog::info("relay transport reconnected to {}", log_text(url_));
  };
  options.on_disconnected = [this](const std::string& reason) {
    note_sdk_thread();
    handle_connection_lost(reason);
  };
  options.on_peer_ready = [this](const std::string& peer_id) {
    note_sdk_thread();
    handle_peer_ready(peer_id);
  };
  options.on_peer_status = [this](const std::string& peer_id, bool online) {
    note_sdk_thread();
    handle_peer_status(peer_id, online);
  };
  options.on_message = [this](const strelix::Message& message) {
    note_sdk_thread();
    handle_message(message);
  };
  options.on_refused = [this](const strelix::Error& refusal) {
    note_sdk_thread();
    handle_refusal(refusal);
  };
  options.on_handshake_failed = [this](const std::string& peer_id, const std::string& reason) {
    note_sdk_thread();
    charged_to_peer(peer_id, [&] {
      spdlog::warn("relay transport handshake with peer {} failed: {}", log_text(peer_id), log_text(reason));
    });
  };
  options.on_warning = [this](const std::string& text) {
    note_sdk_thread();
    charged_to_relay([&] { spdlog::warn("relay transport: {}", log_text(text)); });
  };
}

std::unique_ptr<strelix::Client> RelayTransport::connect_once(const strelix::Options& options,
                                                              const std::stop_token& abandon) {
  try {
    return strelix::Client::Connect(url_, options, abandon);
  } catch (const strelix::Error& error) {
    if (abandon.stop_requested()) {
      return nullptr;  // stopped meanwhile: nothing failed
    }
    if (!mendable_by_retry(error.code())) {
      throw std::runtime_error("relay transport cannot connect to " + url_ +
                               " and will not retry: " + error.what());
    }
    spdlog::error("relay transport failed to connect to {}: {}", log_text(url_), log_text(error.what()));
    return nullptr;
  }
}

void RelayTransport::keep_client(std::unique_ptr<strelix::Client> client) {
  {
    const std::lock_guard lock(client_mutex_);
    client_ = std::shared_ptr<strelix::Client>(std::move(client));
  }
  running_ = true;
  spdlog::info("relay transport connected to {} (device_id={})", log_text(url_),
               log_text(credentials_.device_id));
  // A peer ready before Connect returned waits until here for its snapshot: sending needs the client.
  client_events_.start();
}

void RelayTransport::retry_connect(const std::stop_token& stop, const strelix::Options& options) {
  std::mutex mutex;
  std::condition_variable_any wake;
  Backoff<std::chrono::seconds> waits(kFirstRetryWait, kMaxRetryWait);
  while (!stop.stop_requested()) {
    const std::chrono::seconds wait = waits.next();
    spdlog::info("relay transport retrying the connection to {} in {} s", log_text(url_), wait.count());
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, wait, [] { return false; });
    }
    if (stop.stop_requested()) {
      return;
    }
    try {
      if (std::unique_ptr<strelix::Client> client = connect_once(options, stop)) {
        if (stop.stop_requested()) {
          client->Close();
          return;
        }
        keep_client(std::move(client));
        return;
      }
    } catch (const std::exception& error) {
      spdlog::error("relay transport stops retrying the connection to {}: {}", log_text(url_),
                    log_text(error.what()));
      return;
    }
  }
}

std::shared_ptr<strelix::Client> RelayTransport::client() const {
  const std::lock_guard lock(client_mutex_);
  return client_;
}

void RelayTransport::note_sdk_thread() { sdk_thread_.store(std::this_thread::get_id()); }

void RelayTransport::stop() {
  stopping_ = true;
  const bool was_retrying = connector_.joinable();
  if (was_retrying && connector_.get_id() != std::this_thread::get_id()) {
    connector_.request_stop();  // abandons a Connect in progress
    connector_.join();
  }
  std::shared_ptr<strelix::Client> client;
  {
    const std::lock_guard lock(client_mutex_);
    client = std::move(client_);
    client_.reset();
  }
  {
    const std::lock_guard lock(mutex_);
    current_peer_.reset();
    current_client_ = 0;
    renew_ = false;
    has_client_.store(false);
  }
  // The client's events: one that runs is let finish, the others are dropped.
  client_events_.stop();
  log_suppressed_warnings(relay_warning_source(), relay_warnings_.take_suppressed(), &relay_warnings_);
  const bool was_running = running_.exchange(false);
  if (client) {
    if (sdk_thread_.load() == std::this_thread::get_id()) {
      // Called from the SDK's own callback: the client must not wait for its own thread.
      if (closer_.joinable()) {
        closer_.join();
      }
      closer_ = std::jthread([client = std::move(client)]() mutable {
        name_this_thread("relay-close");
        client->Close();
        client.reset();
      });
    } else {
      client->Close();
      client.reset();  // destroyed here, or by a send that still holds it
    }
  }
  if (was_running || was_retrying) {
    spdlog::info("relay transport stopped");
  }
}

void RelayTransport::send(ClientId client_id, const Frame& frame) {
  std::string peer;
  {
    const std::lock_guard lock(mutex_);
    if (!current_peer_ || client_id != current_client_) {
      return;
    }
    peer = *current_peer_;
  }
  const std::shared_ptr<strelix::Client> sdk = client();
  if (!sdk) {
    return;
  }
  try {
    sdk->Send(peer, std::as_bytes(std::span(frame)));
  } catch (const std::exception& error) {
    charged_to_peer(peer, [&] {
      spdlog::warn("relay transport failed to send {} bytes to peer {}: {}", frame.size(), log_text(peer),
                   log_text(error.what()));
    });
  }
}

void RelayTransport::broadcast(const Frame& frame) {
  ClientId client_id = 0;
  {
    const std::lock_guard lock(mutex_);
    if (!current_peer_) {
      return;
    }
    client_id = current_client_;
  }
  if (client_id != 0) {
    send(client_id, frame);
  }
}

void RelayTransport::disconnect(ClientId client_id) {
  std::string peer;
  {
    const std::lock_guard lock(mutex_);
    if (!current_peer_ || client_id != current_client_) {
      return;
    }
    peer = *current_peer_;
  }
  spdlog::info("relay transport keeps its connection: peer {} (client {}) cannot be disconnected alone",
               log_text(peer), client_id);
}

strelix::PairCode RelayTransport::request_pair_code() {
  const std::shared_ptr<strelix::Client> sdk = client();
  if (!sdk) {
    throw strelix::Error(strelix::ErrorCode::kClosed, "relay transport not started");
  }
  return sdk->RequestPairCode();
}

std::future<strelix::Peer> RelayTransport::accept_pair(const std::string& code) {
  const std::shared_ptr<strelix::Client> sdk = client();
  if (!sdk) {
    throw strelix::Error(strelix::ErrorCode::kClosed, "relay transport not started");
  }
  return sdk->AcceptPair(code);
}

void RelayTransport::handle_connection_lost(const std::string& reason) {
  {
    // Whatever was sent meanwhile was dropped, and the peer may have restarted: the next peer that
    // is ready after the reconnection is a new client and learns the state from a snapshot.
    const std::lock_guard lock(mutex_);
    renew_ = true;
  }
  spdlog::warn("relay transport lost connection to {}: {}", log_text(url_), log_text(reason));
}

void RelayTransport::handle_peer_ready(const std::string& peer_id) {
  if (stopping_) {
    return;
  }
  ClientId client_id = 0;
  {
    const std::lock_guard lock(mutex_);
    if (current_peer_ == peer_id && !renew_) {
      return;  // a rekey on a live connection: the same client, which has missed nothing
    }
    // A client this one replaces is dropped without a departure of its own.
    client_id = next_client_id_++;
    current_peer_ = peer_id;
    current_client_ = client_id;
    renew_ = false;
    has_client_.store(true);
  }
  spdlog::info("relay transport peer {} ready", log_text(peer_id));
  client_events_.push({RelayClientEvents::Kind::Connect, client_id, {}});
}

void RelayTransport::handle_peer_status(const std::string& peer_id, bool online) {
  if (online || stopping_) {
    return;
  }
  ClientId client_id = 0;
  {
    const std::lock_guard lock(mutex_);
    if (current_peer_ != peer_id) {
      return;
    }
    client_id = current_client_;
    current_peer_.reset();
    current_client_ = 0;
    has_client_.store(false);
  }
  if (client_id != 0) {
    spdlog::info("relay transport peer {} offline", log_text(peer_id));
    client_events_.push({RelayClientEvents::Kind::Disconnect, client_id, {}});
  }
}

void RelayTransport::handle_refusal(const strelix::Error& refusal) {
  if (stopping_ || mendable_by_retry(refusal.code())) {
    return;  // the SDK tries again after its wait
  }
  spdlog::error("relay transport stops retrying the connection to {}: {}", log_text(url_), log_text(refusal.what()));
  ClientId departed = 0;
  {
    const std::lock_guard lock(mutex_);
    departed = current_client_;
  }
  stop();
  if (departed != 0) {
    // Once the client's events have ended: the departure is its last one.
    call_guarded(disconnect_, "disconnect", departed);
  }
}

void RelayTransport::handle_message(const strelix::Message& message) {
  if (stopping_) {
    return;
  }
  ClientId client_id = 0;
  {
    const std::lock_guard lock(mutex_);
    if (!current_peer_ || *current_peer_ != message.peer_id) {
      return;
    }
    client_id = current_client_;
  }
  if (client_id == 0) {
    return;
  }
  const std::size_t size = message.payload.size();
  if (size > kMaxInboundFrameBytes) {
    charged_to_client(client_id, [&] { log_oversized_frame(client_id, size); });
    disconnect(client_id);
    return;
  }
  if (!client_events_.push({RelayClientEvents::Kind::Frame, client_id, message.payload})) {
    charged_to_client(client_id, [&] {
      spdlog::warn(
          "relay transport drops a {} byte frame from client {}: too many of its frames wait to be handled "
          "(at most {} frames, {} bytes)",
          size, client_id, RelayClientEvents::kMaxWaitingFrames, RelayClientEvents::kMaxWaitingBytes);
    });
  }
}

void RelayTransport::run_client_event(const RelayClientEvents::Event& event) {
  switch (event.kind) {
    case RelayClientEvents::Kind::Connect:
      call_guarded(connect_, "connect", event.client);
      break;
    case RelayClientEvents::Kind::Frame:
      charged_to_client(event.client, [&] { call_guarded(receive_, "receive", event.client, event.frame); });
      break;
    case RelayClientEvents::Kind::Disconnect:
      call_guarded(disconnect_, "disconnect", event.client);
      break;
  }
}

void RelayTransport::charged_to_peer(const std::string& peer_id, const std::function<void()>& log) {
  WarningSource source{fmt::format("relay peer {}", log_text(peer_id))};
  source.kind = peer_warning_kind_;
  const std::shared_ptr<ClientWarningBudget> budget =
      peer_warnings_.for_source(source, std::chrono::steady_clock::now());
  const ClientWarningScope scope(*budget, std::move(source));
  log();
}

void RelayTransport::charged_to_client(ClientId client, const std::function<void()>& log) {
  WarningSource source = client_warning_source(client, client_warning_kind_);
  const std::shared_ptr<ClientWarningBudget> budget =
      client_warnings_.for_source(source, std::chrono::steady_clock::now());
  const ClientWarningScope scope(*budget, std::move(source));
  log();
}

void RelayTransport::charged_to_relay(const std::function<void()>& log) {
  const ClientWarningScope scope(relay_warnings_, relay_warning_source());
  log();
}

WarningSource RelayTransport::relay_warning_source() const {
  return WarningSource{fmt::format("relay {}", log_text(url_))};
}

}  // namespace veltraxon::gateway

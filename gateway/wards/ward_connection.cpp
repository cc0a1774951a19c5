#include "ward_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "log_text.h"

namespace veltraxon::gateway {

namespace mav = veltraxon::mav;

namespace {

constexpr std::chrono::milliseconds kRetrySlice{100};
// Discovery looks again this often besides on the core's notices, which do not cover every change
// (an autopilot component heard after its system was).
constexpr std::chrono::milliseconds kDiscoverySlice{100};

// Shared between the waiting thread and the core's callback: a late callback only touches this.
struct DiscoverySlot {
  std::mutex mutex;
  std::condition_variable_any signal;
  bool changed = false;
};

// Where the host name sits in a UDP URL ("udp://host:port", "udpin://host:port"); nothing for a
// numeric address, an empty host and every other kind of URL, which the core takes as they are.
struct HostSpan {
  std::size_t begin = 0;
  std::size_t length = 0;
};

std::optional<HostSpan> host_to_look_up(const std::string& url) {
  for (const std::string_view scheme : {std::string_view("udp://"), std::string_view("udpin://")}) {
    if (!url.starts_with(scheme)) {
      continue;
    }
    const std::size_t colon = url.rfind(':');
    if (colon == std::string::npos || colon < scheme.size()) {
      return std::nullopt;
    }
    const std::string host = url.substr(scheme.size(), colon - scheme.size());
    in_addr numeric{};
    if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
      return std::nullopt;
    }
    return HostSpan{scheme.size(), host.size()};
  }
  return std::nullopt;
}

}  // namespace

// One look-up by the C library's asynchronous resolver, which runs it on a thread of its own and
// calls back when it is done. Whoever waits may give up (a stop, its deadline) without anybody
// waiting for the resolver; the callback holds the record until it has answered.
struct WardConnection::HostLookup {
  std::string host;
  addrinfo hints{};
  gaicb request{};
  std::mutex mutex;
  std::condition_variable_any answered;
  bool done = false;
  std::string address;  // dotted IPv4 on success
  std::string error;    // otherwise why not
  std::shared_ptr<HostLookup> held_for_resolver;

  static std::shared_ptr<HostLookup> start(std::string host) {
    auto lookup = std::make_shared<HostLookup>();
    lookup->host = std::move(host);
    lookup->hints.ai_family = AF_INET;  // the core's UDP links are IPv4
    lookup->hints.ai_socktype = SOCK_DGRAM;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_request = &lookup->hints;
    lookup->held_for_resolver = lookup;
    sigevent notification{};
    notification.sigev_notify = SIGEV_THREAD;
    notification.sigev_notify_function = &HostLookup::on_answer;
    notification.sigev_value.sival_ptr = lookup.get();
    gaicb* requests[] = {&lookup->request};
    if (const int status = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, &notification); status != 0) {
      lookup->held_for_resolver.reset();
      lookup->done = true;
      lookup->error = ::gai_strerror(status);
    }
    return lookup;
  }

  static void on_answer(sigval value) {
    auto* lookup = static_cast<HostLookup*>(value.sival_ptr);
    std::string address;
    std::string error;
    if (const int status = ::gai_error(&lookup->request); status == 0) {
      for (const addrinfo* entry = lookup->request.ar_result; entry != nullptr;
           entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
          char text[INET_ADDRSTRLEN] = {};
          const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
          ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
          address = text;
          break;
        }
      }
      ::freeaddrinfo(lookup->request.ar_result);
      lookup->request.ar_result = nullptr;
      if (address.empty()) {
        error = "no IPv4 address";
      }
    } else {
      error = ::gai_strerror(status);
    }
    std::shared_ptr<HostLookup> keep;
    {
      const std::lock_guard lock(lookup->mutex);
      lookup->done = true;
      lookup->address = std::move(address);
      lookup->error = std::move(error);
      keep = std::move(lookup->held_for_resolver);
    }
    lookup->answered.notify_all();
  }

  // True once answered; false when the timeout passed or a stop came first.
  bool wait(const std::stop_token& stop, std::chrono::duration<double> timeout) {
    std::unique_lock lock(mutex);
    return answered.wait_for(lock, stop, timeout, [this] { return done; });
  }
};

std::shared_ptr<mav::GroundStation> WardConnection::create_shared_core() {
  return std::make_shared<mav::GroundStation>(mav::GroundStation::Configuration{mav::ComponentType::GroundStation});
}

WardConnection::WardConnection(std::shared_ptr<mav::GroundStation> ground_station, std::string connection_url,
                               std::optional<std::uint32_t> expected_system_id)
    : connection_url_(validate_connection_url(connection_url)),
      ground_station_(std::move(ground_station)),
      expected_system_id_(expected_system_id) {}

WardConnection::~WardConnection() { disconnect(); }

std::string WardConnection::validate_connection_url(const std::string& connection_url) {
  if (connection_url.empty()) {
    throw std::invalid_argument("connection URL cannot be empty");
  }
  return connection_url;
}

std::string WardConnection::get_connection_url() const {
  const std::lock_guard lock(mutex_);
  return connection_url_;
}

void WardConnection::set_connection_url(std::string connection_url) {
  validate_connection_url(connection_url);
  const std::lock_guard lock(mutex_);
  connection_url_ = std::move(connection_url);
}

int WardConnection::connect(std::stop_token stop, bool log_failure) {
  std::string url;
  std::optional<mav::ConnectionHandle> connection;
  {
    const std::lock_guard lock(mutex_);
    url = connection_url_;
    if (connection_added_) {
      connection = connection_handle_;
    }
  }
  if (!connection) {
    const auto address_url = with_looked_up_host(url, stop, log_failure);
    if (!address_url) {
      return kConnectionRefused;
    }
    const std::lock_guard adding(add_mutex_);
    const auto [result, handle] =
        ground_station_->add_any_connection_with_handle(*address_url, mav::ForwardingOption::ForwardingOff);
    if (result != mav::ConnectionResult::Success) {
      if (log_failure) {
        spdlog::error("failed to add connection {}: result={}", log_text(url),
                      static_cast<int>(result));
      }
      return kConnectionRefused;
    }
    const std::lock_guard lock(mutex_);
    connection_handle_ = handle;
    connection_added_ = true;
    connection = handle;
  }

  // The search waits up to the discovery time, so it runs without the mutex: is_connected() and
  // link_state() keep answering at once meanwhile.
  const auto found = wait_for_vehicle(*connection, expected_system_id_, stop);
  if (!found || !*found) {
    if (log_failure && !stop.stop_requested()) {
      spdlog::warn("no matching autopilot discovered on {} within {}s", log_text(url),
                   kAutopilotDiscoveryTimeoutS);
    }
    return kNoVehicle;
  }

  const auto system = *found;
  {
    const std::lock_guard lock(mutex_);
    if (!connection_added_ || connection_handle_ != *connection) {
      return kNoVehicle;  // disconnected meanwhile
    }
    if (system_ != system) {
      drop_connection_state_handles_locked();
      ++binding_generation_;
    }
    system_ = system;
  }
  spdlog::info("connected to {} (system_id={})", log_text(url),
               static_cast<unsigned>(system->get_system_id()));
  return kConnected;
}

std::optional<std::string> WardConnection::with_looked_up_host(const std::string& url,
                                                               const std::stop_token& stop,
                                                               bool log_failure) {
  const auto span = host_to_look_up(url);
  if (!span) {
    return url;
  }
  const std::string host = url.substr(span->begin, span->length);
  std::shared_ptr<HostLookup> lookup;
  {
    const std::lock_guard lock(mutex_);
    if (!host_lookup_ || host_lookup_->host != host) {
      host_lookup_ = HostLookup::start(host);
    }
    lookup = host_lookup_;
  }
  if (!lookup->wait(stop, std::chrono::duration<double>(kNameLookupWaitS))) {
    if (log_failure && !stop.stop_requested()) {
      spdlog::warn(
          "looking up the host of {} takes longer than {}s; waiting on at the next attempt",
          log_text(url), kNameLookupWaitS);
    }
    return std::nullopt;
  }
  {
    // An answer is used once: the next attempt asks the resolver again.
    const std::lock_guard lock(mutex_);
    if (host_lookup_ == lookup) {
      host_lookup_.reset();
    }
  }
  const std::lock_guard lock(lookup->mutex);
  if (lookup->address.empty()) {
    if (log_failure) {
      spdlog::error("failed to look up the host of {}: {}", log_text(url), log_text(lookup->error));
    }
    return std::nullopt;
  }
  return url.substr(0, span->begin) + lookup->address + url.substr(span->begin + span->length);
}

bool WardConnection::connect_with_retry(std::stop_token stop, std::chrono::milliseconds interval) {
  // A ward whose vehicle is away would write its failure every interval for as long as it is
  // away: the first failed attempt is logged, later ones at most once per kRetryLogInterval.
  std::optional<std::chrono::steady_clock::time_point> last_logged;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    const bool log_attempt = !last_logged || now - *last_logged >= kRetryLogInterval;
    if (connect(stop, log_attempt) == kConnected) {
      return true;
    }
    if (log_attempt) {
      last_logged = now;
      spdlog::warn("retrying connection to {} in {}ms", log_text(get_connection_url()),
                   interval.count());
    }
    auto remaining = interval;
    while (remaining.count() > 0 && !stop.stop_requested()) {
      const auto slice = std::min(remaining, kRetrySlice);
      std::this_thread::sleep_for(slice);
      remaining -= slice;
    }
  }
  return false;
}

void WardConnection::disconnect() {
  const std::lock_guard adding(add_mutex_);
  const std::lock_guard lock(mutex_);
  if (system_) {
    drop_connection_state_handles_locked();
    spdlog::info("disconnected from {}", log_text(connection_url_));
    system_.reset();
  }
  if (connection_added_) {
    ground_station_->remove_connection(connection_handle_);
    connection_added_ = false;
  }
}

bool WardConnection::is_connected() const {
  const std::lock_guard lock(mutex_);
  return system_ && system_->is_connected();
}

int WardConnection::link_state() const {
  const std::lock_guard lock(mutex_);
  if (!system_) {
    return kLinkNone;
  }
  return system_->is_connected() ? kLinkUp : kLinkDown;
}

std::shared_ptr<mav::System> WardConnection::get_system() const {
  const std::lock_guard lock(mutex_);
  return system_;
}

WardConnection::Binding WardConnection::binding() const {
  const std::lock_guard lock(mutex_);
  return {system_, binding_generation_};
}

std::uint64_t WardConnection::binding_generation() const {
  const std::lock_guard lock(mutex_);
  return binding_generation_;
}

std::shared_ptr<mav::GroundStation> WardConnection::get_ground_station() const { return ground_station_; }

void WardConnection::set_link_announced(bool announced) {
  if (announced) {
    link_announcements_.fetch_add(1);
  }
  link_announced_.store(announced);
}

std::optional<std::uint64_t> WardConnection::announced_link() const {
  if (!link_announced_.load() || !is_connected()) {
    return std::nullopt;
  }
  return link_announcements_.load();
}

std::optional<mav::ConnectionHandle> WardConnection::added_connection() const {
  const std::lock_guard lock(mutex_);
  if (!connection_added_) {
    return std::nullopt;
  }
  return connection_handle_;
}

std::optional<std::shared_ptr<mav::System>> WardConnection::find_vehicle(
    mav::ConnectionHandle connection, std::optional<std::uint32_t> system_id) const {
  for (const auto& system : ground_station_->systems(connection)) {
    if (!system || !system->is_connected()) {
      continue;
    }
    if (system_id ? static_cast<std::uint32_t>(system->get_system_id()) == *system_id
                  : system->has_autopilot()) {
      return system;
    }
  }
  return std::nullopt;
}

std::optional<std::shared_ptr<mav::System>> WardConnection::find_system(
    std::uint32_t system_id) const {
  const auto connection = added_connection();
  if (!connection) {
    return std::nullopt;
  }
  return find_vehicle(*connection, system_id);
}

std::optional<std::shared_ptr<mav::System>> WardConnection::wait_for_system(std::uint32_t system_id,
                                                                            std::stop_token stop) {
  const auto connection = added_connection();
  if (!connection) {
    return std::nullopt;
  }
  return wait_for_vehicle(*connection, system_id, stop);
}

std::optional<std::shared_ptr<mav::System>> WardConnection::wait_for_vehicle(
    mav::ConnectionHandle connection, std::optional<std::uint32_t> system_id,
    const std::stop_token& stop) {
  // Subscribed before the first search, so a vehicle that appears between the two is not missed;
  // only to this connection's systems, so a thousand wards searching at once are not each told of
  // every other ward's vehicle.
  const auto slot = std::make_shared<DiscoverySlot>();
  const auto handle = ground_station_->subscribe_on_new_system(connection, [slot] {
    {
      const std::lock_guard lock(slot->mutex);
      slot->changed = true;
    }
    slot->signal.notify_all();
  });
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(kAutopilotDiscoveryTimeoutS));
  auto found = find_vehicle(connection, system_id);
  while (!found && !stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      break;
    }
    {
      std::unique_lock lock(slot->mutex);
      const auto slice =
          std::min<std::chrono::steady_clock::duration>(deadline - now, kDiscoverySlice);
      slot->signal.wait_for(lock, stop, slice, [&slot] { return slot->changed; });
      slot->changed = false;
    }
    found = find_vehicle(connection, system_id);
  }
  ground_station_->unsubscribe_on_new_system(connection, handle);
  return found;
}

mav::System::IsConnectedHandle WardConnection::subscribe_connection_state(
    const mav::System::IsConnectedCallback& callback) {
  const std::lock_guard lock(mutex_);
  if (!system_) {
    throw std::logic_error("subscribe_connection_state() called before a successful connect()");
  }
  const auto handle = system_->subscribe_is_connected(callback);
  connection_state_handles_.push_back(handle);
  return handle;
}

void WardConnection::unsubscribe_connection_state(mav::System::IsConnectedHandle handle) {
  const std::lock_guard lock(mutex_);
  if (!system_) {
    return;
  }
  system_->unsubscribe_is_connected(handle);
  std::erase(connection_state_handles_, handle);
}

void WardConnection::drop_connection_state_handles_locked() {
  if (system_) {
    for (const auto& handle : connection_state_handles_) {
      system_->unsubscribe_is_connected(handle);
    }
  }
  connection_state_handles_.clear();
}

}  // namespace veltraxon::gateway

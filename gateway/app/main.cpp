// veltraxon_gateway: builds the running gateway from the files under gateway/config (relative to
// the working directory) in a fixed order, then keeps the process alive until it is killed. There
// are no arguments, no signal handling and no orderly shutdown; everything is reported on standard
// output through the default logger.

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "bind_policy.h"
#include "connect_snapshot.h"
#include "fleet/fleet_manager.h"
#include "gateway_paths.h"
#include "herald/gt06_tcp_server.h"
#include "herald/herald_http_server.h"
#include "herald/herald_ward_manager.h"
#include "inbound_router.h"
#include "log_text.h"
#include "open_files.h"
#include "protobuf_log.h"
#include "startup_settings.h"
#include "transport/client_warning_limit.h"
#include "transport/relay_transport.h"
#include "transport/transport.h"
#include "transport/websocket_transport.h"
#include "wards/ward_service.h"

namespace {

using namespace veltraxon::gateway;

struct SeedWard {
  const char* ward_id;
  const char* connection_url;
  std::uint32_t mavlink_system_id;
};

// Added on a first start (no ward file), so that simulated vehicles show up at once.
constexpr SeedWard kSeedWards[] = {
    {"sitl-1", "udp://:24540", 1},
    {"sitl-2", "udp://:24541", 2},
    {"sitl-3", "udp://:24542", 3},
};

void create_config_dir() {
  std::error_code error;
  std::filesystem::create_directories(kConfigDir, error);
  if (error) {
    spdlog::error("failed to create '{}': {}; startup will likely fail shortly", kConfigDir,
                  error.message());
  }
}

// The one client transport that gateway.yaml asks for; null when it cannot be had.
std::unique_ptr<Transport> choose_transport(const StartupSettings& settings,
                                            const ContainerProbe& container_probe) {
  if (settings.transport == "relay") {
    if (!settings.relay_url.empty()) {
      spdlog::info("transport: relay ({}), credentials from '{}'", log_text(settings.relay_url),
                   log_text(settings.credentials_path));
      return RelayTransport::from_config(settings.relay_url, settings.credentials_path);
    }
    spdlog::error(
        "transport: relay but gateway.yaml has no relay.url set; falling back to websocket");
  } else if (settings.transport != "websocket") {
    spdlog::warn("unknown transport '{}' in gateway config; defaulting to websocket",
                 log_text(settings.transport));
  }
  return WebsocketTransport::from_config(kGatewayConfigPath, container_probe);
}

// Binds or starts the transport; false (after the error line) when it cannot.
bool start_transport(Transport& transport, void (Transport::*step)()) {
  try {
    (transport.*step)();
    return true;
  } catch (const std::exception& error) {
    spdlog::error("transport failed to start: {}", log_text(error.what()));
    return false;
  }
}

// Stops the transport when it goes out of scope, so that no client handler runs while what it uses
// is torn down.
class TransportStop {
 public:
  explicit TransportStop(Transport& transport) : transport_(transport) {}
  ~TransportStop() {
    try {
      transport_.stop();
    } catch (const std::exception& error) {
      spdlog::error("transport failed to stop: {}", log_text(error.what()));
    }
  }
  TransportStop(const TransportStop&) = delete;
  TransportStop& operator=(const TransportStop&) = delete;

 private:
  Transport& transport_;
};

[[noreturn]] void sleep_forever() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // resumes after a signal
  }
}

// What the process sets up for itself before it reads or opens anything.
void prepare_process() {
  // Large buffers (a fleet's megabyte description on its way to a client, a request body) go back
  // to the system when freed. Left to itself the allocator raises this threshold after the first
  // such free, and each client thread that once held a few of them keeps their memory for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Warnings a client causes are limited per client from the first line on.
  limit_client_warnings(*spdlog::default_logger());
  route_protobuf_log();
  // Before anything is opened: every ward, tracker and client takes descriptors.
  raise_open_file_limit();
}

// The wards: the persisted ones, or on a first start (no ward file) the three simulator wards. A
// ward file listing no ward means every ward was removed, and stays so.
void restore_or_seed_wards(WardService& wards) {
  wards.registry.restore_and_start();
  if (!wards.registry.first_start()) {
    return;
  }
  for (const SeedWard& seed : kSeedWards) {
    veltraxon::v1::AddWard request;
    request.set_ward_id(seed.ward_id);
    request.set_connection_url(seed.connection_url);
    request.set_mavlink_system_id(seed.mavlink_system_id);
    request.set_ward_class(veltraxon::v1::WARD_CLASS_MULTIROTOR);
    wards.requests.handle_add_ward(request);  // the acknowledgement goes nowhere
  }
}

// Every listening socket first: however many wards the file holds, restoring them cannot take a
// listener's descriptor. Whoever connects from here on waits in the listen queue. False when the
// transport could not bind.
bool bind_listeners(Transport& transport, HeraldHttpServer& herald_http, Gt06TcpServer& gt06) {
  if (!start_transport(transport, &Transport::bind)) {
    return false;
  }
  herald_http.bind();
  gt06.bind();
  return true;
}

// Trackers first: the relay transport's start may wait on the relay for its first connection, and
// trackers do not need it. False when the transport could not start.
bool start_serving(Transport& transport, HeraldHttpServer& herald_http, Gt06TcpServer& gt06) {
  herald_http.start();
  gt06.start();
  return start_transport(transport, &Transport::start);
}

int run_gateway() {
  prepare_process();
  // Configuration.
  create_config_dir();
  const StartupSettings settings = read_startup_settings(kGatewayConfigPath);
  const ContainerProbe container_probe = [] { return is_running_in_container(); };
  // Owned to the end of the process; everything built after it holds a reference to it, and is
  // destroyed before it on the way out.
  const std::unique_ptr<Transport> transport = choose_transport(settings, container_probe);
  if (!transport) {
    return 1;
  }

  // Wiring. The observers and callbacks are installed before any ward exists and before the
  // transport can call them: each ward's command executor keeps the observer it was made with.
  // Declared in this order, so that a failed start tears them down in reverse, each before what it
  // uses: the transport stops first (its client handlers use everything below), then the Herald
  // listeners and their ward registry go, then the wards (their executors' observers and the
  // publishing loop call fleet management until the wards are gone), then fleet management, which
  // stores the outcomes still queued before it goes.
  FleetManager fleets(*transport, kFleetZonesDbPath, kFleetMissionsDbPath);
  // A ward's strand hands a command's outcome over and goes on; fleet management stores it on its
  // thread.
  const auto wards = std::make_unique<WardService>(
      *transport, kWardFilePath,
      [&fleets](const veltraxon::v1::CommandAck& ack) {
        fleets.missions.queue_command_outcome(ack);
      },
      [&fleets](const std::string& ward_id, const std::string& mission_id, bool ok,
                const std::string& message) {
        fleets.missions.handle_mission_upload_outcome(ward_id, mission_id, ok, message);
      });
  HeraldWardManager heralds(*transport, wards->requests);
  const std::unique_ptr<HeraldHttpServer> herald_http =
      HeraldHttpServer::from_config(kGatewayConfigPath, heralds, container_probe);
  const std::unique_ptr<Gt06TcpServer> gt06 =
      Gt06TcpServer::from_config(kGatewayConfigPath, heralds, container_probe);
  transport->on_connect(ConnectSnapshot(wards->registry, fleets, heralds));
  transport->on_receive(InboundRouter(*transport, wards->requests, fleets));
  const TransportStop stop_transport_first(*transport);

  if (!bind_listeners(*transport, *herald_http, *gt06)) {
    return 1;
  }
  restore_or_seed_wards(*wards);
  wards->publisher.start(WardPublisher::kDefaultInterval);
  // Serving, once every ward is registered: each client's snapshot holds them all, and no tracker
  // can take the id of a ward still being restored.
  if (!start_serving(*transport, *herald_http, *gt06)) {
    return 1;
  }

  sleep_forever();
}

}  // namespace

int main() {
  try {
    return run_gateway();
  } catch (const std::exception& error) {
    spdlog::error("gateway start-up failed: {}", log_text(error.what()));
  } catch (...) {
    spdlog::error("gateway start-up failed");
  }
  return 1;
}

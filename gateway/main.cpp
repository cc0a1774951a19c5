// veltraxon_gateway: builds the running gateway from the files under gateway/config (relative to
// the working directory) in a fixed order, then keeps the process alive until it is killed. There
// are no arguments, no signal handling and no orderly shutdown; everything is reported on standard
// output through the default logger.

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "bind_policy.h"
#include "gateway_paths.h"
#include "gt06_tcp_server.h"
#include "herald_http_server.h"
#include "herald_ward_manager.h"
#include "log_text.h"
#include "relay_transport.h"
#include "startup_settings.h"
#include "transport.h"
#include "ward_dispatcher.h"
#include "websocket_transport.h"

namespace {

using namespace veltraxon::gateway;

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

// Stands in for the ward manager until it is wired: with no MAVLink wards, no Herald entity id
// collides with one.
class NoMavlinkWards final : public WardDispatcher {
 public:
  void dispatch_command(const veltraxon::v1::Command&) override {}
  std::optional<std::string> dispatch_mission_upload_and_start(const veltraxon::v1::Mission&) override {
    return std::nullopt;
  }
  bool has_ward(const std::string&) const override { return false; }
};

[[noreturn]] void sleep_forever() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // resumes after a signal
  }
}

int run_gateway() {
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

  // Wiring, in this order as the components exist: the ward manager over kPersistencePath, the
  // fleet manager over the two fleet databases, the Herald ward manager; the ward manager's
  // command-outcome and mission-upload-outcome observers; the Herald HTTP and GT06 listeners
  // (built, not yet listening); then the transport's on_connect (snapshot) and on_receive
  // (router). The observers and callbacks are installed before anything can call them.
  // Declared in this order, so that a failed start destroys them in the reverse one.
  const NoMavlinkWards no_mavlink_wards;
  const auto herald = std::make_unique<HeraldWardManager>(*transport, no_mavlink_wards);
  const auto herald_http = HeraldHttpServer::from_config(kGatewayConfigPath, *herald, container_probe);
  const auto gt06 = Gt06TcpServer::from_config(kGatewayConfigPath, *herald, container_probe);

  try {
    transport->start();
  } catch (const std::exception& error) {
    spdlog::error("transport failed to start: {}", log_text(error.what()));
    return 1;
  }

  // Serving, in this order as the components exist: restore the persisted wards (or add the
  // three simulator wards when none was restored), start the publishing loop, start the Herald
  // HTTP and GT06 listeners.
  herald_http->start();
  gt06->start();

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

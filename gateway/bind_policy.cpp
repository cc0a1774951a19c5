#include "bind_policy.h"

#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "log_text.h"

namespace veltraxon::gateway {

bool is_running_in_container() {
  std::error_code error;
  const auto status = std::filesystem::symlink_status("/.dockerenv", error);
  return !error && std::filesystem::exists(status);
}

bool is_loopback_host_name(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::string apply_bind_rule(const BindRequest& request, std::string_view config_path,
                            const ContainerProbe& probe, const BindRuleTexts& texts) {
  if (is_loopback_host_name(request.host)) {
    return request.host;
  }
  const std::string host = log_text(request.host);
  if (request.allow_lan_bind) {
    spdlog::warn(fmt::runtime(texts.lan_bind_allowed), host, request.port);
    return request.host;
  }
  if (request.container_bind) {
    if (probe && probe()) {
      spdlog::warn(fmt::runtime(texts.container_kept), host, request.port);
      return request.host;
    }
    spdlog::warn(fmt::runtime(texts.container_ignored), log_text(config_path));
    return "127.0.0.1";
  }
  spdlog::warn(fmt::runtime(texts.forced_loopback), log_text(config_path), host);
  return "127.0.0.1";
}

}  // namespace veltraxon::gateway

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace veltraxon::gateway {

// Called only when a listener is asked to bind a non-loopback host because container_bind is set.
using ContainerProbe = std::function<bool()>;

// True when /.dockerenv exists (any file type); false when it does not or cannot be checked.
bool is_running_in_container();

// "127.0.0.1", "localhost" and "::1", compared exactly.
bool is_loopback_host_name(std::string_view host);

// The warnings of one listener's bind rule, as fmt templates.
struct BindRuleTexts {
  std::string_view lan_bind_allowed;   // {} host, {} port
  std::string_view container_kept;     // {} host, {} port
  std::string_view container_ignored;  // {} configuration path
  std::string_view forced_loopback;    // {} configuration path, {} configured host
};

struct BindRequest {
  std::string host;
  std::uint16_t port = 0;
  bool allow_lan_bind = false;
  bool container_bind = false;
};

// The host a listener may bind: loopback names as given; another host only with allow_lan_bind, or
// with container_bind inside a container; otherwise 127.0.0.1. Every override is logged as a warning.
std::string apply_bind_rule(const BindRequest& request, std::string_view config_path,
                            const ContainerProbe& probe, const BindRuleTexts& texts);

}  // namespace veltraxon::gateway

#include "ward_transition.h"

#include <future>
#include <utility>

#include <spdlog/spdlog.h>

#include "library_result.h"
#include "log_text.h"

namespace veltraxon::gateway {

namespace {

// True when the vehicle was not armed or has been disarmed now.
bool disarm_if_armed(const std::string& ward_id, ManagedWard& ward) {
  if (!ward.telemetry.is_armed()) {
    return true;
  }
  // The answer may come after this call has given up on it; then it goes nowhere.
  auto slot = std::make_shared<std::promise<WardActions::Result>>();
  auto result = slot->get_future();
  ward.actions.disarm([slot](WardActions::Result answer) { slot->set_value(answer); });
  if (result.wait_for(kDisarmTimeout) != std::future_status::ready) {
    spdlog::warn("disarm timed out after {}s for ward_id '{}'", kDisarmTimeout.count(),
                 log_text(ward_id));
    return false;
  }
  const WardActions::Result outcome = result.get();
  if (outcome == WardActions::Result::Success) {
    spdlog::info("ward_id '{}' disarmed", log_text(ward_id));
    return true;
  }
  spdlog::warn("disarm failed for ward_id '{}': {}", log_text(ward_id), result_name(outcome));
  return false;
}

}  // namespace

std::optional<std::string> verify_grounded_and_disarm(const std::string& ward_id,
                                                      ManagedWard& ward) {
  const auto link_state = ward.connection.link_state();
  bool disarm_failed = false;
  if (link_state != WardConnection::LinkState::kDown && !ward.telemetry.is_in_air()) {
    if (disarm_if_armed(ward_id, ward)) {
      return std::nullopt;
    }
    disarm_failed = true;
  }
  if (link_state == WardConnection::LinkState::kDown) {
    return "link dropped during transition";
  }
  if (disarm_failed) {
    return "failed to disarm";
  }
  return "ward took off during transition";
}

void give_back(ManagedWard& ward, std::unique_ptr<CommandExecutor> executor) {
  if (!executor) {
    return;  // a stopped ward stays without commands
  }
  CommandExecutor& resumed = *executor;
  {
    const std::lock_guard lock(ward.mutex);
    ward.executor = std::move(executor);
  }
  // The caller still holds the busy flag: nothing takes the executor away meanwhile.
  resumed.resume();
}

void end_ward_work(ManagedWard& ward, std::unique_ptr<CommandExecutor> executor,
                   const std::string& reason) {
  if (executor) {
    executor->end(reason);
  }
  ward.mission.end_transfers(reason);
}

}  // namespace veltraxon::gateway

/*
 * Stands in for a WardDispatcher in tests: has_ward answers from the ids given to add_ward, and
 * dispatched commands and missions go nowhere.
 */
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "wards/ward_dispatcher.h"

namespace veltraxon::gateway::test_rig {

// A ward registry that only knows which MAVLink ward ids exist.
class FakeWardDispatcher final : public WardDispatcher {
 public:
  void add_ward(const std::string& ward_id) {
    const std::lock_guard lock(mutex_);
    wards_.insert(ward_id);
  }

  void dispatch_command(const veltraxon::v1::Command&) override {}
  std::optional<std::string> dispatch_mission_upload_and_start(const veltraxon::v1::Mission&) override {
    return std::nullopt;
  }
  bool has_ward(const std::string& ward_id) const override {
    const std::lock_guard lock(mutex_);
    return wards_.contains(ward_id);
  }

 private:
  // Mutable because has_ward is const and still locks; it guards wards_ when a test adds ids while
  // another thread asks.
  mutable std::mutex mutex_;
  std::set<std::string> wards_;
};

}  // namespace veltraxon::gateway::test_rig

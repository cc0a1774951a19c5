// Fleet side of the gateway under load: the on-connect snapshot of many fleets and zones, and one
// mission-upload outcome (handled on the 200 ms publishing thread) among many stored fleet missions.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "fleet/fleet_manager.h"
#include "fleet/fleet_mission_store.h"
#include "fleet/fleet_zone_store.h"
#include "transport/transport.h"

namespace {

namespace v1 = veltraxon::v1;
using veltraxon::gateway::FleetManager;
using veltraxon::gateway::FleetMissionStore;
using veltraxon::gateway::FleetZoneStore;
using veltraxon::gateway::Transport;

// Counts frames and bytes instead of sending them.
class CountingTransport final : public Transport {
 public:
  void start() override {}
  void stop() override {}
  bool is_running() const override { return true; }
  void send(ClientId, const Frame& frame) override { count(frame); }
  void broadcast(const Frame& frame) override { count(frame); }
  void disconnect(ClientId) override {}
  // Every client id counts as an operator, including the id 1 that bench_snapshot uses without any
  // connect step.
  ClientRole role(ClientId) const override { return ClientRole::Operator; }
  void on_receive(ReceiveCallback) override {}
  void on_connect(ConnectCallback) override {}
  void on_disconnect(DisconnectCallback) override {}

  // Public so that a benchmark can reset and read them. They are plain integers without
  // synchronisation, so frames must be counted on the thread that reads them.
  std::size_t frames = 0;
  std::size_t bytes = 0;

 private:
  void count(const Frame& frame) {
    ++frames;
    bytes += frame.size();
  }
};

// Owns a directory named after the process id, so benchmarks running in parallel processes don't
// share databases. Two instances in one process would get the same path, so one must be destroyed
// before the next is made, as the two benchmark functions do.
class ScratchDir {
 public:
  ScratchDir()
      : path_(std::filesystem::temp_directory_path() /
              ("veltraxon-bench-fleet-" + std::to_string(::getpid()))) {
    // Clears what an earlier process with the same id may have left; otherwise the stores would
    // open old data.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // The error_code overload reports failures here instead of throwing, since an exception
    // leaving a destructor ends the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would delete the directory while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct Timing {
  double median_ms;
  double min_ms;
  double max_ms;
};

// setup runs untimed before every timed run.
Timing measure(int runs, const std::function<void()>& setup, const std::function<void()>& body) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    setup();
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto end = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  // Sorting puts the minimum first and the maximum last, so runs must be at least 1. For an even
  // count the median is the upper middle sample: with 20 runs, samples[10], the 11th smallest.
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.front(), samples.back()};
}

// Only the median is held against the target; a miss is marked in the output and leaves the exit
// code alone.
void report(const char* what, const Timing& t, int runs, double target_ms) {
  std::printf("%-62s median %8.3f ms  min %8.3f ms  max %8.3f ms  (%d runs, target < %.0f ms)%s\n",
              what, t.median_ms, t.min_ms, t.max_ms, runs, target_ms,
              t.median_ms < target_ms ? "" : "  OVER TARGET");
}

v1::WardMissionPlan make_plan(const std::string& ward_id, int items) {
  v1::WardMissionPlan plan;
  plan.set_ward_id(ward_id);
  for (int i = 0; i < items; ++i) {
    auto* item = plan.add_items();
    item->set_seq(static_cast<std::uint32_t>(i));
    item->mutable_position()->set_latitude_deg(47.0 + 0.001 * i);
    item->mutable_position()->set_longitude_deg(8.0 + 0.001 * i);
    item->mutable_position()->set_altitude_rel_m(30.0F);
    item->set_speed_m_s(5.0F);
  }
  return plan;
}

void bench_snapshot() {
  constexpr int kFleets = 1000;
  constexpr int kZones = 1000;
  constexpr int kVertices = 10;
  constexpr int kWardsPerFleet = 3;
  // Declared first so that it is destroyed last, after the manager working on its files.
  const ScratchDir dir;
  {
    // The inner block ends this store's life before the manager gets the same file.
    FleetZoneStore store(dir.file("fleet_zones.db"));
    for (int i = 0; i < kFleets; ++i) {
      const auto id = store.create_fleet("fleet " + std::to_string(i), "benchmark fleet");
      for (int w = 0; w < kWardsPerFleet; ++w) {
        // Ward numbers wrap at 50, so fleets share wards: fleet 16 gets ward-48, ward-49 and
        // ward-0, and each ward ends up in 60 fleets.
        store.add_ward_to_fleet(id, "ward-" + std::to_string((i * kWardsPerFleet + w) % 50));
      }
    }
    std::vector<v1::GeoPoint> vertices(kVertices);
    for (int v = 0; v < kVertices; ++v) {
      vertices[static_cast<std::size_t>(v)].set_latitude_deg(47.0 + 0.01 * v);
      // Longitude cycles through 8.00, 8.01 and 8.02, which keeps the vertices off a single line.
      vertices[static_cast<std::size_t>(v)].set_longitude_deg(8.0 + 0.01 * (v % 3));
    }
    for (int i = 0; i < kZones; ++i) {
      store.create_zone("zone " + std::to_string(i), v1::ZONE_TYPE_KEEP_OUT, vertices, 0.0F, 120.0F);
    }
  }
  CountingTransport transport;
  const FleetManager manager(transport, dir.file("fleet_zones.db"), dir.file("fleet_missions.db"));
  constexpr int kRuns = 20;
  // Resetting before each run leaves the counters holding the last run alone, hence the
  // per-snapshot figures below.
  const auto timing = measure(kRuns, [&] { transport.frames = transport.bytes = 0; },
                              [&] { manager.zones.send_snapshot(1); });
  report("fleet/zone snapshot, 1000 fleets + 1000 zones of 10 vertices", timing, kRuns, 200.0);
  std::printf("  %zu frames, %zu bytes per snapshot\n", transport.frames, transport.bytes);
}

void bench_upload_outcome() {
  constexpr int kMissions = 500;
  constexpr int kPlans = 10;
  constexpr int kItems = 20;
  const ScratchDir dir;
  const std::string missions_path = dir.file("fleet_missions.db");
  std::vector<std::string> ids;
  {
    FleetMissionStore store(missions_path);
    for (int m = 0; m < kMissions; ++m) {
      std::vector<v1::WardMissionPlan> plans;
      // Every mission has a plan for ward-0 to ward-9, so the ward id alone can't tell the 500
      // missions apart.
      for (int p = 0; p < kPlans; ++p) plans.push_back(make_plan("ward-" + std::to_string(p), kItems));
      ids.push_back(store.create_fleet_mission("", "mission " + std::to_string(m), 0, plans));
    }
  }
  CountingTransport transport;
  FleetManager manager(transport, dir.file("fleet_zones.db"), missions_path);
  // A second store on the same file: it has no transport, so its resets add nothing to the frame
  // count.
  FleetMissionStore side(missions_path);

  // The newest mission's ward-7 upload has just finished; every run puts it back to UPLOADING.
  v1::WardMissionState uploading;
  uploading.set_ward_id("ward-7");
  uploading.set_status(v1::WARD_MISSION_STATUS_UPLOADING);
  uploading.set_mission_id(ids.back() + "-ward-7-1");
  constexpr int kRuns = 50;
  const auto matched = measure(
      kRuns, [&] { side.update_ward_state(ids.back(), uploading); },
      [&] { manager.missions.handle_mission_upload_outcome("ward-7", uploading.mission_id(), true, ""); });
  report("upload outcome matching 1 of 500 fleet missions x 10 plans", matched, kRuns, 5.0);
  // The counter isn't reset between runs, so this is the total over all 50; it must be printed
  // before the next measurement.
  std::printf("  %zu frames broadcast over %d runs\n", transport.frames, kRuns);

  // ward-7 occurs in every mission but this upload id belongs to none, so there is no state to put
  // back between runs.
  const auto unmatched = measure(
      kRuns, [] {},
      [&] { manager.missions.handle_mission_upload_outcome("ward-7", "a-client-upload", true, ""); });
  report("upload outcome matching none (a client's own upload)", unmatched, kRuns, 5.0);
}

}  // namespace

int main() {
  // Keeps info and debug messages out of the timed sections.
  spdlog::set_level(spdlog::level::warn);
  try {
    bench_snapshot();
    bench_upload_outcome();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_fleet failed: %s\n", error.what());
    return 1;
  }
  return 0;
}

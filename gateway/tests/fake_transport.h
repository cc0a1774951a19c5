#pragma once

#include <atomic>
#include <map>
#include <utility>
#include <mutex>
#include <vector>

#include "transport/transport.h"
#include "veltraxon/v1/envelope.pb.h"

namespace veltraxon::gateway::test_rig {

// A transport that records what the gateway sends, decoded back into Envelopes.
class FakeTransport final : public Transport {
 public:
  struct Sent {
    bool broadcast = false;
    ClientId client = 0;  // 0 for a broadcast
    veltraxon::v1::Envelope envelope;
  };

  void start() override { running_ = true; }
  void stop() override { running_ = false; }
  bool is_running() const override { return running_; }

  void send(ClientId client, const Frame& frame) override { record(false, client, frame); }
  void broadcast(const Frame& frame) override { record(true, 0, frame); }
  bool has_clients() const override { return has_clients_.load(); }
  // What has_clients answers: true unless a test says otherwise.
  void set_has_clients(bool has) { has_clients_.store(has); }

  void disconnect(ClientId client) override {
    const std::lock_guard lock(mutex_);
    disconnected_.push_back(client);
  }

  ClientRole role(ClientId client) const override {
    const std::lock_guard lock(mutex_);
    const auto it = roles_.find(client);
    return it == roles_.end() ? ClientRole::Viewer : it->second;
  }

  void on_receive(ReceiveCallback callback) override { receive_ = std::move(callback); }
  void on_connect(ConnectCallback callback) override { connect_ = std::move(callback); }
  void on_disconnect(DisconnectCallback callback) override { disconnect_ = std::move(callback); }

  // Test side: a client appears, sends a frame, goes away.
  void connect_client(ClientId client, ClientRole role = ClientRole::Operator) {
    {
      const std::lock_guard lock(mutex_);
      roles_[client] = role;
    }
    if (connect_) connect_(client);
  }
  void receive_from(ClientId client, const Frame& frame) {
    if (receive_) receive_(client, frame);
  }
  void receive_from(ClientId client, const veltraxon::v1::Envelope& envelope) {
    const auto bytes = envelope.SerializeAsString();
    receive_from(client, Frame(bytes.begin(), bytes.end()));
  }

  std::vector<Sent> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<Sent> take_sent() {
    const std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }
  std::vector<ClientId> disconnected() const {
    const std::lock_guard lock(mutex_);
    return disconnected_;
  }

 private:
  void record(bool is_broadcast, ClientId client, const Frame& frame) {
    Sent entry{is_broadcast, client, {}};
    entry.envelope.ParseFromArray(frame.data(), static_cast<int>(frame.size()));
    const std::lock_guard lock(mutex_);
    sent_.push_back(std::move(entry));
  }

  mutable std::mutex mutex_;
  bool running_ = false;
  std::atomic<bool> has_clients_{true};
  std::map<ClientId, ClientRole> roles_;
  std::vector<Sent> sent_;
  std::vector<ClientId> disconnected_;
  ReceiveCallback receive_;
  ConnectCallback connect_;
  DisconnectCallback disconnect_;
};

}  // namespace veltraxon::gateway::test_rig

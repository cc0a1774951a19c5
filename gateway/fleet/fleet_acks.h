#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "log_text.h"
#include "serialize_envelope.h"
#include "transport/transport.h"
#include "veltraxon/v1/envelope.pb.h"
#include "veltraxon/v1/fleet.pb.h"

// How fleet management answers its requests and sends what it stores: the steps every request of
// one kind (a creation, a change, a deletion) goes through, with the acknowledgement and log lines
// they make, and the envelopes that carry a fleet, a zone or a fleet mission.
namespace veltraxon::gateway::fleet_acks {

inline std::string internal_error(const std::exception& error) {
  return std::string("internal error: ") + error.what();
}

// The accepted and rejected status of each kind of acknowledgement.
template <typename Ack>
struct AckStatus;
template <>
struct AckStatus<veltraxon::v1::FleetAck> {
  static constexpr auto kAccepted = veltraxon::v1::FLEET_ACK_STATUS_ACCEPTED;
  static constexpr auto kRejected = veltraxon::v1::FLEET_ACK_STATUS_REJECTED;
};
template <>
struct AckStatus<veltraxon::v1::ZoneAck> {
  static constexpr auto kAccepted = veltraxon::v1::ZONE_ACK_STATUS_ACCEPTED;
  static constexpr auto kRejected = veltraxon::v1::ZONE_ACK_STATUS_REJECTED;
};
template <>
struct AckStatus<veltraxon::v1::FleetMissionAck> {
  static constexpr auto kAccepted = veltraxon::v1::FLEET_MISSION_ACK_STATUS_ACCEPTED;
  static constexpr auto kRejected = veltraxon::v1::FLEET_MISSION_ACK_STATUS_REJECTED;
};

template <typename Ack>
void accept(Ack& ack, std::string message) {
  ack.set_status(AckStatus<Ack>::kAccepted);
  ack.set_message(std::move(message));
}

template <typename Ack>
Ack reject(Ack& ack, std::string message) {
  ack.set_status(AckStatus<Ack>::kRejected);
  ack.set_message(std::move(message));
  return ack;
}

template <typename Ack>
Ack ack_for(const std::string& request_id) {
  Ack ack;
  ack.set_request_id(request_id);
  return ack;
}

// A request that creates something: `create` stores it (and puts its id on the ack), `then`
// broadcasts it. Once stored the request stays accepted whatever follows, so the client does not
// create it a second time; a later failure is only logged.
template <typename Ack, typename Create, typename Then>
Ack create_request(Ack ack, const char* operation, const char* done, Create create, Then then) {
  bool stored = false;
  try {
    create(ack);
    stored = true;
    accept(ack, done);
    then(ack);
  } catch (const std::exception& error) {
    spdlog::error("{} request '{}' failed: {}", operation, log_text(ack.request_id()),
                  log_text(error.what()));
    if (!stored) reject(ack, internal_error(error));
  }
  return ack;
}

// A request that changes what is stored: `change` returns the store's refusal, or nothing once
// done; `then` broadcasts the result. A failure anywhere rejects the request.
template <typename Ack, typename Change, typename Then>
Ack change_request(Ack ack, const char* operation, const char* done, Change change, Then then) {
  try {
    if (auto refusal = change()) {
      spdlog::warn("{} request '{}' rejected: {}", operation, log_text(ack.request_id()),
                   log_text(*refusal));
      return reject(ack, *refusal);
    }
    accept(ack, done);
    then();
  } catch (const std::exception& error) {
    spdlog::error("{} request '{}' failed: {}", operation, log_text(ack.request_id()),
                  log_text(error.what()));
    reject(ack, internal_error(error));
  }
  return ack;
}

// A request that deletes something: a failure of the store is one more reason to refuse it.
template <typename Ack, typename Delete>
Ack delete_request(Ack ack, const char* operation, const char* done, Delete remove) {
  std::optional<std::string> refusal;
  try {
    refusal = remove();
  } catch (const std::exception& error) {
    refusal = internal_error(error);
  }
  if (refusal) {
    spdlog::warn("{} request '{}' rejected: {}", operation, log_text(ack.request_id()),
                 log_text(*refusal));
    return reject(ack, *refusal);
  }
  accept(ack, done);
  return ack;
}

// The serialized envelope that carries the message in the given field.
template <typename Message>
Transport::Frame enveloped(Message* (veltraxon::v1::Envelope::*field)(), const Message& message) {
  veltraxon::v1::Envelope envelope;
  *(envelope.*field)() = message;
  return serialize_envelope(envelope);
}

// Sends the item of each id, read only once the client has taken most of what waits for it; an
// item gone meanwhile is passed over. False when the client went.
template <typename Read, typename Mutable>
bool send_each_paced(Transport& transport, Transport::ClientId client,
                     const std::vector<std::string>& ids, Read read, Mutable field) {
  for (const auto& id : ids) {
    if (!transport.wait_for_room(client)) {
      return false;
    }
    if (auto item = read(id)) {
      transport.send(client, enveloped(field, *item));
    }
  }
  return true;
}

}  // namespace veltraxon::gateway::fleet_acks

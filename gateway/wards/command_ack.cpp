/*
 * Builds the envelopes for command acks and their rejection events, and broadcasts them to the
 * transport's clients. Each envelope function only builds the message; its emit counterpart
 * serializes and sends it. make_ack_callback() chains these steps, with the observer last.
 */
#include "command_ack.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "log_text.h"
#include "serialize_envelope.h"
#include "veltraxon/v1/envelope.pb.h"
#include "ward_events.h"

namespace veltraxon::gateway {

veltraxon::v1::Envelope command_ack_envelope(const veltraxon::v1::CommandAck& ack) {
  veltraxon::v1::Envelope envelope;
  *envelope.mutable_command_ack() = ack;
  return envelope;
}

void emit_command_ack(Transport& transport, const veltraxon::v1::CommandAck& ack) {
  transport.broadcast(serialize_envelope(command_ack_envelope(ack)));
}

veltraxon::v1::Envelope rejection_event_envelope(const veltraxon::v1::CommandAck& ack) {
  return event_envelope(ack.ward_id(), veltraxon::v1::SEVERITY_WARNING, "COMMAND_REJECTED",
                        ack.message());
}

void emit_rejection_event(Transport& transport, const veltraxon::v1::CommandAck& ack) {
  transport.broadcast(serialize_envelope(rejection_event_envelope(ack)));
}

// Only the ack is built here; sending it, and the event that goes with it, is left to the caller.
veltraxon::v1::CommandAck make_rejected_ack(const veltraxon::v1::Command& command,
                                            const std::string& text) {
  veltraxon::v1::CommandAck ack;
  ack.set_command_id(command.command_id());
  ack.set_ward_id(command.ward_id());
  ack.set_status(veltraxon::v1::COMMAND_STATUS_REJECTED);
  ack.set_message(text);
  return ack;
}

void tell_observer(const CommandOutcomeObserver& observer, const veltraxon::v1::CommandAck& ack) {
  // Calling an empty std::function would throw std::bad_function_call.
  if (!observer) {
    return;
  }
  try {
    observer(ack);
  } catch (const std::exception& error) {
    spdlog::error("command-outcome observer failed for command_id '{}': {}",
                  log_text(ack.command_id()), error.what());
  }
}

std::function<void(const veltraxon::v1::CommandAck&)> make_ack_callback(
    Transport& transport, CommandOutcomeObserver observer) {
  // The transport is captured by reference and must outlive the callback; the observer is owned by
  // it.
  return [&transport, observer = std::move(observer)](const veltraxon::v1::CommandAck& ack) {
    emit_command_ack(transport, ack);
    // ACCEPTED and SUCCESS acks go out without an event.
    if (ack.status() == veltraxon::v1::COMMAND_STATUS_REJECTED) {
      emit_rejection_event(transport, ack);
    }
    tell_observer(observer, ack);
  };
}

}  // namespace veltraxon::gateway

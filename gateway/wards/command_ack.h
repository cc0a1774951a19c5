#pragma once

#include <functional>
#include <string>

#include "transport/transport.h"
#include "veltraxon/v1/command.pb.h"
#include "veltraxon/v1/envelope.pb.h"

namespace veltraxon::gateway {

// Told of every CommandAck after it has been broadcast (fleet management waits on it for the
// commands that stop a fleet mission).
using CommandOutcomeObserver = std::function<void(const veltraxon::v1::CommandAck&)>;

// The ack as an Envelope command_ack.
veltraxon::v1::Envelope command_ack_envelope(const veltraxon::v1::CommandAck& ack);
// Broadcasts the ack as an Envelope command_ack.
void emit_command_ack(Transport& transport, const veltraxon::v1::CommandAck& ack);

// The COMMAND_REJECTED event (warning) that follows a REJECTED ack from an executor or a refusal
// of a malformed command; its message is the ack's. emit_rejection_event broadcasts it.
veltraxon::v1::Envelope rejection_event_envelope(const veltraxon::v1::CommandAck& ack);
void emit_rejection_event(Transport& transport, const veltraxon::v1::CommandAck& ack);

// A REJECTED ack for the command, carrying its command_id and ward_id unchanged.
veltraxon::v1::CommandAck make_rejected_ack(const veltraxon::v1::Command& command,
                                            const std::string& text);

// Tells the observer (if any) of the ack. An exception out of the observer is logged, never passed
// on.
void tell_observer(const CommandOutcomeObserver& observer, const veltraxon::v1::CommandAck& ack);

// The ack callback of a ward's CommandExecutor: broadcast the ack, then the rejection event when
// it is REJECTED, then the observer (a copy taken now; an observer set later does not reach this
// executor). An exception out of the observer is logged, never passed on to the executor that
// delivered the ack (on the ward's strand or the thread that queued or ended the command).
std::function<void(const veltraxon::v1::CommandAck&)> make_ack_callback(
    Transport& transport, CommandOutcomeObserver observer);

}  // namespace veltraxon::gateway

#pragma once

#include <cstddef>
#include <memory>

#include "fleet/fleet_manager.h"
#include "transport/client_warning_limit.h"
#include "transport/transport.h"
#include "wards/ward_requests.h"

namespace veltraxon::gateway {

// The transport's receive callback: limits the frame size, parses the frame, refuses a request
// with an id or name over kMaxIdBytes (id_limit.h), turns a viewer's requests away with "read-only
// session", and hands each operator request to the handler of its kind. The refusals made here go
// to the requester alone (request_refusal.h); of the acknowledgements handlers return, a REJECTED
// one goes to the requester alone and an ACCEPTED one to every client. The ward requests
// (WardRequests) answer commands, missions and ward additions and removals themselves.
//
// Runs on the transport's threads, several at once; it takes no lock of its own. It never throws:
// a failure while handling one frame is logged with the client id and the gateway goes on serving.
// Warnings logged while a client's frame is handled are charged to that client
// (ClientWarningScope), so that one client cannot flood the log.
class InboundRouter {
 public:
  static constexpr std::size_t kMaxFrameBytes = kMaxInboundFrameBytes;

  InboundRouter(Transport& transport, WardRequests& wards, FleetManager& fleets);

  void operator()(Transport::ClientId client, const Transport::Frame& frame) const noexcept;

 private:
  void route(Transport::ClientId client, const Transport::Frame& frame) const;
  void dispatch(Transport::ClientId client, const veltraxon::v1::Envelope& envelope) const;

  Transport& transport_;
  WardRequests& wards_;
  FleetManager& fleets_;
  std::shared_ptr<ClientWarningBudgets> warning_budgets_ = std::make_shared<ClientWarningBudgets>();
  const std::shared_ptr<WarningKind> warning_kind_ = client_warning_kind();
};

}  // namespace veltraxon::gateway

/*
 * Forwards the public client calls to a shared Impl, which does the work. Connect supplies the
 * real WebSocket and the default timing. Sharing the Impl lets a call that waits in it finish
 * after the Client has gone.
 */
#include <strelix/client.h>

#include <utility>

#include "strelix/client_impl.h"
#include "strelix/websocket.h"

namespace strelix {

std::string PairCode::QrCodeUrl(const std::string& base) const {
  // Trailing slashes are cut first, so the base "host//" with the code "42" gives
  // "host/pair?code=42".
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/pair?code=" + code;
}

std::unique_ptr<Client> Client::Connect(const std::string& url, Options options) {
  // A default stop_token has no stop state, so this connect cannot be abandoned.
  return Connect(url, std::move(options), std::stop_token());
}

std::unique_ptr<Client> Client::Connect(const std::string& url, Options options, std::stop_token abandon) {
  return Impl::Connect(
      url, std::move(options), [](SocketSettings settings) { return std::make_unique<WebSocket>(std::move(settings)); },
      ClientTiming{}, std::move(abandon));
}

Client::Client(std::shared_ptr<Impl> impl_in) : impl(std::move(impl_in)) {}

Client::~Client() {
  if (!impl) return;
  // Ends the waits here: a waiting RequestPairCode holds the implementation too.
  impl->Shutdown();
}

void Client::Send(const std::string& peer_id, std::span<const std::byte> data) { impl->Send(peer_id, data); }

void Client::Close() noexcept { impl->Close(); }

PairCode Client::RequestPairCode() {
  const std::shared_ptr<Impl> keep = impl;  // the destructor may run meanwhile; it ends the wait
  return keep->RequestPairCode();
}

std::future<Peer> Client::AcceptPair(const std::string& code) { return impl->AcceptPair(code); }

}  // namespace strelix

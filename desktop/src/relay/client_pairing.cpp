#include "relay/client_tasks.h"

namespace veltraxon_desktop_lib::strelix::client {
namespace {

constexpr std::chrono::seconds kPairWait{10};

}  // namespace

// GCC 12 pairs this coroutine's frame, when it inlines Asio's awaitable frame into it, with the
// wrong operator new and warns about code that is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<std::optional<Result<PairedPeer, errors::Error>>> accept_pair_task(
    std::shared_ptr<Shared> shared, std::string code, std::chrono::steady_clock::time_point give_up_at) {
  using Paired = Result<PairedPeer, errors::Error>;
  // (No structured binding: GCC 12 mishandles them in coroutines.)
  auto channel = make_one_shot<peer::PairResult>();
  OneShotReceiver<peer::PairResult>& receiver = channel.second;
  // In the table before the frame can reach the relay, so a fast pair_complete finds it. A waiter
  // already there for the same code is dropped: its call ends with kClosed.
  shared->pair_waiters.insert_or_assign(code, PairWaiter{std::move(channel.first), true});

  const auto pushed = co_await shared->outgoing.push_until(wire::WireMessage::pair_accept(code), give_up_at);
  if (pushed == AsyncQueue<OutFrame>::Pushed::kGaveUp) co_return std::nullopt;
  if (pushed == AsyncQueue<OutFrame>::Pushed::kClosed) {
    shared->pair_waiters.erase(code);
    co_return Paired(errors::Error::closed());
  }

  // A result that comes after the limit finds no receiver; the table entry stays until the run
  // loop takes it.
  const auto deadline = std::chrono::steady_clock::now() + kPairWait;
  auto received = co_await receiver.receive_until(std::min(deadline, give_up_at));
  using Status = OneShotReceiver<peer::PairResult>::Status;
  switch (received.status) {
    case Status::kTimedOut:
      if (give_up_at < deadline) co_return std::nullopt;
      co_return Paired(errors::Error::timeout());
    case Status::kClosed:
      co_return Paired(errors::Error::closed());
    case Status::kValue:
      break;
  }
  peer::PairResult& result = *received.value;
  if (result.error) co_return Paired(std::move(*result.error));
  if (!result.peer_static_key) co_return Paired(errors::Error::closed());
  co_return Paired(PairedPeer{std::move(result.peer_id), *result.peer_static_key});
}
#pragma GCC diagnostic pop

}  // namespace veltraxon_desktop_lib::strelix::client

#include "websocket_server.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "boost_quiet/asio.h"
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace veltraxon::gateway {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How long shutting down waits for the connections' I/O beyond their own close wait.
constexpr std::chrono::seconds kShutdownGrace{2};
// Refused connections being answered at once; past this a refused one is cut without an answer.
constexpr std::size_t kMaxRefusing = WebsocketServer::kMaxConnections;

std::string refusal_text(unsigned status) {
  return status == 429 ? "too many connections from this address\n" : "too many connections; try again later\n";
}

}  // namespace

WebsocketServer::WebsocketServer(const tcp::endpoint& endpoint,
                                 WebsocketSession::Listener& listener, Limits limits)
    : listener_(listener),
      admission_(limits.limit_per_address),
      idle_timeout_(limits.idle_timeout),
      io_(std::make_shared<asio::io_context>()),
      work_(asio::make_work_guard(*io_)),
      acceptor_(*io_,
                {"websocket server", too_many_open_files_http_answer(), ConnectionAcceptor::SocketExecutor::kOwnStrand},
                [this](tcp::socket socket) { on_accept(std::move(socket)); }) {
  if (const auto error = acceptor_.listen(endpoint)) {
    throw std::runtime_error(error.message());
  }
}

void WebsocketServer::serve() {
  if (io_threads_.running()) {
    return;
  }
  acceptor_.start();
  io_threads_.start(*io_, kIoThreads, "ws-io", "websocket server");
}

WebsocketServer::~WebsocketServer() {
  if (!io_threads_.running()) {
    // Bound but never served: nothing runs, nothing is connected.
    acceptor_.close();
    return;
  }
  std::vector<std::shared_ptr<WebsocketSession>> sessions;
  {
    const std::lock_guard lock(sessions_mutex_);
    shutting_down_ = true;
    sessions = std::move(sessions_);
  }
  acceptor_.stop();
  for (const auto& session : sessions) {
    session->stop_events();
    session->close();
  }
  // The I/O threads run out of work once every connection is closed, which each session bounds
  // by its close wait; past that, stop them regardless.
  work_.reset();
  const auto deadline =
      std::chrono::steady_clock::now() + WebsocketSession::kCloseWait + kShutdownGrace;
  while (!io_->stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  io_->stop();
  io_threads_.join();
  for (const auto& session : sessions) {
    session->join_events();
  }
  // Handlers left behind (a read an event thread asked for on its way out) would keep their
  // sessions, and through them the I/O context, alive for ever; they find the sessions over.
  io_->restart();
  io_->poll();
}

bool WebsocketServer::on_event_thread() const {
  const std::lock_guard lock(sessions_mutex_);
  for (const auto& session : sessions_) {
    if (session->on_event_thread()) {
      return true;
    }
  }
  return false;
}

std::vector<std::shared_ptr<WebsocketSession>> WebsocketServer::take_finished_locked() {
  std::vector<std::shared_ptr<WebsocketSession>> finished;
  std::erase_if(sessions_, [&finished](const std::shared_ptr<WebsocketSession>& session) {
    if (!session->finished()) {
      return false;
    }
    finished.push_back(session);
    return true;
  });
  return finished;
}

WebsocketServer::Placement WebsocketServer::place_locked(tcp::socket socket) {
  std::vector<std::shared_ptr<WebsocketSession>> holding;
  std::vector<WebsocketAdmission::Held> held;
  std::size_t refusing = 0;
  for (const auto& existing : sessions_) {
    if (existing->holds_place()) {
      holding.push_back(existing);
      held.push_back({existing->remote_ip(), existing->in_handshake()});
    } else if (existing->refusing()) {
      ++refusing;
    }
  }
  Placement placement;
  placement.session =
      std::make_shared<WebsocketSession>(io_, std::move(socket), listener_, idle_timeout_, warning_kind_);
  auto& decision = placement.decision;
  decision = admission_.admit(held, placement.session->remote_ip());
  // A connection whose upgrade completes meanwhile keeps its place; the new one is refused then.
  if (decision.replaces && holding[*decision.replaces]->give_up_handshake()) {
    placement.replaced = holding[*decision.replaces];
  } else if (decision.replaces) {
    decision.admit = false;
    decision.refusal = "every place is taken";
    decision.status = 503;
  }
  // A refused connection is told so in HTTP, unless too many are being told already.
  placement.answer_refusal = !decision.admit && refusing < kMaxRefusing;
  if (decision.admit || placement.answer_refusal) {
    sessions_.push_back(placement.session);
  }
  return placement;
}

void WebsocketServer::on_accept(tcp::socket socket) {
  std::vector<std::shared_ptr<WebsocketSession>> finished;
  Placement placement;
  {
    const std::lock_guard lock(sessions_mutex_);
    if (shutting_down_) {
      return;
    }
    finished = take_finished_locked();
    placement = place_locked(std::move(socket));
  }
  for (const auto& done : finished) {
    done->join_events();  // already at its end
  }
  if (placement.replaced) {
    spdlog::debug("websocket connection from {} gave its place up to a new one before its upgrade",
                  placement.replaced->remote_address());
  }
  const auto& decision = placement.decision;
  if (decision.admit) {
    placement.session->start();
    return;
  }
  log_refusal(*placement.session, decision.refusal);
  if (placement.answer_refusal) {
    placement.session->start_refused(decision.status, refusal_text(decision.status));
  } else {
    placement.session->close();
  }
}

void WebsocketServer::log_refusal(const WebsocketSession& session, const std::string& refusal) {
  const auto admitted = refusal_lines_.admit(std::chrono::steady_clock::now());
  if (admitted.held_before.count > 0) {
    spdlog::warn("{}", held_lines_text("refused websocket connection(s)", admitted.held_before));
  }
  if (admitted.log) {
    spdlog::warn("refusing a websocket connection from {}: {}", session.remote_address(), refusal);
  }
}

}  // namespace veltraxon::gateway

#include "websocket_server.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "boost_quiet/asio.h"
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/thread_name.h"

namespace veltraxon::gateway {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// After a failed accept (out of descriptors with not even the spare one to be had, say), wait before
// the next try instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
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
      accept_strand_(asio::make_strand(*io_)),
      acceptor_(accept_strand_),
      retry_timer_(accept_strand_) {
  boost::system::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  if (!error) {
    // A restarted gateway must not wait for the connections of its predecessor to time out.
    acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  }
  if (!error) {
    acceptor_.bind(endpoint, error);
  }
  if (!error) {
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    throw std::runtime_error(error.message());
  }
  port_ = acceptor_.local_endpoint(error).port();
}

void WebsocketServer::serve() {
  if (!io_threads_.empty()) {
    return;
  }
  accept_next();
  for (int i = 0; i < kIoThreads; ++i) {
    io_threads_.emplace_back([this] {
      name_this_thread("ws-io");
      for (;;) {
        try {
          io_->run();
          return;
        } catch (const std::exception& thrown) {
          spdlog::error("websocket server I/O thread: {}", thrown.what());
        }
      }
    });
  }
}

WebsocketServer::~WebsocketServer() {
  if (io_threads_.empty()) {
    // Bound but never served: nothing runs, nothing is connected.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return;
  }
  std::vector<std::shared_ptr<WebsocketSession>> sessions;
  {
    const std::lock_guard lock(sessions_mutex_);
    shutting_down_ = true;
    sessions = std::move(sessions_);
  }
  asio::post(accept_strand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
  });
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
  io_threads_.clear();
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

void WebsocketServer::accept_next() {
  acceptor_.async_accept(asio::make_strand(*io_),
                         [this](boost::system::error_code error, tcp::socket socket) {
                           on_accept(error, std::move(socket));
                         });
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

void WebsocketServer::turn_away_waiting() {
  out_of_descriptors_.refused();
  if (spare_descriptor_.turn_away(acceptor_.native_handle(), too_many_open_files_http_answer())) {
    accept_next();
    return;
  }
  // Not even the spare could be had: the connection stays queued, and accepting again at once
  // would only fail again.
  accept_later();
}

void WebsocketServer::accept_later() {
  retry_timer_.expires_after(kAcceptRetryDelay);
  retry_timer_.async_wait([this](boost::system::error_code wait_error) {
    if (!wait_error && acceptor_.is_open()) {
      accept_next();
    }
  });
}

void WebsocketServer::on_accept(boost::system::error_code error, tcp::socket socket) {
  if (error == asio::error::operation_aborted || !acceptor_.is_open()) {
    return;
  }
  if (error) {
    if (is_out_of_descriptors(error)) {
      turn_away_waiting();
      return;
    }
    spdlog::warn("websocket server could not accept a connection: {}", error.message());
    accept_later();
    return;
  }
  if (turned_away_from_saving_reserve(socket, out_of_descriptors_, too_many_open_files_http_answer())) {
    accept_next();
    return;
  }
  std::vector<std::shared_ptr<WebsocketSession>> finished;
  std::shared_ptr<WebsocketSession> session;
  std::shared_ptr<WebsocketSession> replaced;
  WebsocketAdmission::Decision decision;
  bool answer_refusal = false;
  {
    const std::lock_guard lock(sessions_mutex_);
    if (shutting_down_) {
      return;
    }
    finished = take_finished_locked();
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
    session = std::make_shared<WebsocketSession>(io_, std::move(socket), listener_, idle_timeout_, warning_kind_);
    decision = admission_.admit(held, session->remote_ip());
    // A connection whose upgrade completes meanwhile keeps its place; the new one is refused then.
    if (decision.replaces && holding[*decision.replaces]->give_up_handshake()) {
      replaced = holding[*decision.replaces];
    } else if (decision.replaces) {
      decision.admit = false;
      decision.refusal = "every place is taken";
      decision.status = 503;
    }
    // A refused connection is told so in HTTP, unless too many are being told already.
    answer_refusal = !decision.admit && refusing < kMaxRefusing;
    if (decision.admit || answer_refusal) {
      sessions_.push_back(session);
    }
  }
  for (const auto& done : finished) {
    done->join_events();  // already at its end
  }
  if (replaced) {
    spdlog::debug("websocket connection from {} gave its place up to a new one before its upgrade",
                  replaced->remote_address());
  }
  if (decision.admit) {
    session->start();
  } else {
    const auto admitted = refusal_lines_.admit(std::chrono::steady_clock::now());
    if (admitted.held_before.count > 0) {
      spdlog::warn("{}", held_lines_text("refused websocket connection(s)", admitted.held_before));
    }
    if (admitted.log) {
      spdlog::warn("refusing a websocket connection from {}: {}", session->remote_address(),
                   decision.refusal);
    }
    if (answer_refusal) {
      session->start_refused(decision.status, refusal_text(decision.status));
    } else {
      session->close();
    }
  }
  accept_next();
}

}  // namespace veltraxon::gateway

/*
 * Runs an accept loop in which each completion hands the connection over, turns it away or passes
 * over a failure, then starts the next accept at once or after a pause. A successful listen comes
 * before start, and closing the acceptor ends the loop. The handlers run on one strand, so the
 * acceptor and timer need no lock; they capture a plain this, so the object must outlive them.
 */
#include "connection_acceptor.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "log_text.h"
#include "tcp_listen.h"

namespace veltraxon::gateway {
namespace {

namespace asio = boost::asio;

// Failures that concern one connection only (its peer gave up before it was taken, a signal): the
// next accept may well succeed.
bool passes_over_one_connection(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::would_block ||
         error == asio::error::try_again || error == asio::error::interrupted;
}

}  // namespace

ConnectionAcceptor::ConnectionAcceptor(asio::io_context& context, Settings settings, Accepted accepted)
    : context_(context),
      settings_(std::move(settings)),
      accepted_(std::move(accepted)),
      out_of_descriptors_(settings_.name + " refused a connection"),
      strand_(asio::make_strand(context)),
      acceptor_(strand_),
      pause_(strand_) {}

boost::system::error_code ConnectionAcceptor::listen(const asio::ip::tcp::endpoint& endpoint) {
  auto error = listen_on(acceptor_, endpoint);
  if (!error) {
    port_ = acceptor_.local_endpoint(error).port();
  }
  return error;
}

bool ConnectionAcceptor::listen(const std::string& host, std::uint16_t port) {
  auto error = listen_on(acceptor_, host, port);
  if (!error) {
    port_ = acceptor_.local_endpoint(error).port();
  }
  if (error) {
    spdlog::error("{} failed to bind {}:{} ({})", settings_.name, log_text(host), port, error.message());
    return false;
  }
  return true;
}

void ConnectionAcceptor::start() {
  asio::post(strand_, [this] { accept_next(); });
}

void ConnectionAcceptor::stop(std::function<void()> and_then) {
  // Posted rather than run in place, because the acceptor and timer belong to the strand; and_then
  // therefore sees the port already closed.
  asio::post(strand_, [this, and_then = std::move(and_then)] {
    close();
    if (and_then) {
      and_then();
    }
  });
}

void ConnectionAcceptor::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  pause_.cancel();
}

void ConnectionAcceptor::accept_next() {
  auto handler = [this](const boost::system::error_code& error, asio::ip::tcp::socket socket) {
    on_accepted(error, std::move(socket));
  };
  // This picks the executor of the new socket only; the handler still runs on the acceptor's
  // strand.
  if (settings_.sockets == SocketExecutor::kOwnStrand) {
    acceptor_.async_accept(asio::make_strand(context_), std::move(handler));
  } else {
    acceptor_.async_accept(context_.get_executor(), std::move(handler));
  }
}

void ConnectionAcceptor::on_accepted(const boost::system::error_code& error, asio::ip::tcp::socket socket) {
  // A connection accepted just before the close may still arrive here without an error; returning
  // drops its socket, which closes it, and ends the loop.
  if (!acceptor_.is_open()) {
    return;  // stopped
  }
  if (error) {
    if (is_out_of_descriptors(error)) {
      turn_away_waiting();
    } else if (passes_over_one_connection(error)) {
      accept_next();
    } else {
      spdlog::warn("{} failed to accept a connection: {}", settings_.name, error.message());
      pause_then_accept();
    }
    return;
  }
  // Checked before the hand-over, by descriptor number: with a limit of 1024 and 8 kept for
  // saving, descriptor 1016 and above are turned away.
  if (!turned_away_from_saving_reserve(socket, out_of_descriptors_, settings_.turn_away_answer)) {
    try {
      accepted_(std::move(socket));
    } catch (const std::exception& failure) {
      spdlog::error("{} could not serve a connection: {}", settings_.name, log_text(failure.what()));
    }
  }
  accept_next();
}

void ConnectionAcceptor::turn_away_waiting() {
  out_of_descriptors_.refused();
  if (spare_descriptor_.turn_away(acceptor_.native_handle(), settings_.turn_away_answer)) {
    accept_next();
    return;
  }
  // Not even the spare could be had: the connection stays queued, and accepting again at once
  // would only fail again.
  pause_then_accept();
}

void ConnectionAcceptor::pause_then_accept() {
  pause_.expires_after(kPauseAfterFailure);
  pause_.async_wait([this](const boost::system::error_code& error) {
    // Cancelling reports an error, but a wait that had already expired when close ran does not, so
    // the acceptor is checked too.
    if (!error && acceptor_.is_open()) {
      accept_next();
    }
  });
}

}  // namespace veltraxon::gateway

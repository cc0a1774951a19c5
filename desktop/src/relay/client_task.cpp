#include <exception>

#include "common/backoff.h"
#include "relay/client_tasks.h"

namespace veltraxon_desktop_lib::strelix::client {
namespace {

// How the connection task ends its ping task.
struct PingControl {
  bool aborted = false;
  Signal abort;
};

// Queues a ping frame every interval, across connections, until the client is closed or the
// connection task ends. The next interval starts once the frame is queued.
Task<void> ping_task(std::shared_ptr<Shared> shared, std::shared_ptr<PingControl> control) {
  // Built apart: GCC 12 cannot keep a braced list alive across a suspension.
  std::vector<Signal*> wakers;
  wakers.push_back(&shared->shutdown);
  wakers.push_back(&control->abort);
  for (;;) {
    const bool woken = co_await Signal::wait_any_until(deadline_after(shared->options.ping_interval), wakers);
    if (woken || control->aborted || shared->closed.load()) co_return;
    if (!co_await shared->outgoing.push(wire::WireMessage::ping())) co_return;
  }
}

// The writer of one run, and how the run stops it and learns that it has stopped. (A named
// coroutine, not a completion lambda: GCC 12 mishandles lambdas that capture a coroutine's locals.)
struct WriterRun {
  bool stop = false;
  bool done = false;
  Signal finished;
};

Task<void> write_and_report(std::shared_ptr<Shared> shared, WebsocketConnection& connection,
                            std::shared_ptr<WriterRun> run) {
  try {
    co_await run_write(*shared, connection, run->stop);
  } catch (...) {
    // A failed writer ends like a stopped one: the reader notices a broken connection.
  }
  run->done = true;
  run->finished.notify_all();
}

}  // namespace

Task<void> connection_task(std::shared_ptr<Shared> shared, Connection connection,
                           std::shared_ptr<IncomingQueue> incoming) {
  const auto executor = co_await asio::this_coro::executor;
  auto ping = std::make_shared<PingControl>();
  asio::co_spawn(executor, ping_task(shared, ping), [](const std::exception_ptr&) {});

  const std::optional<Duration> min_wait = shared->options.reconnect_min_wait;
  veltraxon::Backoff<Duration> waits(min_wait.value_or(Duration::zero()), shared->options.reconnect_max_wait);
  for (bool running = true; running;) {
    // A close or an abort that came while the connection was being opened ends it now.
    if (shared->closed.load()) {
      if (shared->abort.stop_requested()) {
        connection->shut();
      } else {
        connection->close();
      }
    }
    shared->live = connection.get();
    const std::string reason = co_await run_loop(shared, *connection, *incoming);
    shared->live = nullptr;
    if (shared->closed.load() || !min_wait) break;
    call_back(shared->options.on_disconnected, reason);

    for (;;) {
      const bool woken = co_await shared->shutdown.wait_until(deadline_after(waits.next()));
      if (woken || shared->closed.load()) {
        running = false;
        break;
      }
      auto dialed = co_await dial(*shared);
      if (!dialed) continue;
      connection = std::move(dialed).value();
      waits.reset();
      call_back(shared->options.on_reconnected);
      break;
    }
  }

  ping->aborted = true;
  ping->abort.notify_all();
  shared->outgoing.close();
  incoming->close_sending();
}

Task<std::string> run_loop(std::shared_ptr<Shared> shared, WebsocketConnection& connection, IncomingQueue& incoming) {
  // The writer runs beside the reader; the reader's end ends the connection's life.
  auto writer = std::make_shared<WriterRun>();
  asio::co_spawn(co_await asio::this_coro::executor, write_and_report(shared, connection, writer), asio::detached);

  std::string reason;
  try {
    reason = co_await run_read(*shared, connection, incoming);
  } catch (const std::exception& error) {
    reason = error.what();
  }

  // The writer gives up where it waits; a frame it was writing is lost, queued ones stay queued.
  writer->stop = true;
  shared->outgoing.wake_consumer();
  connection.shut();
  while (!writer->done) co_await writer->finished.wait();
  co_return reason;
}

Task<std::string> run_read(Shared& shared, WebsocketConnection& connection, IncomingQueue& incoming) {
  for (;;) {
    Incoming message = co_await connection.read();
    switch (message.kind) {
      case Incoming::Kind::kClosed:
        co_return "connection closed";
      case Incoming::Kind::kFailed:
        co_return std::move(message.data);
      case Incoming::Kind::kText: {
        auto frame = wire::WireMessage::decode(message.data);
        if (frame.ok()) co_await dispatch(shared, frame.value());
        break;
      }
      case Incoming::Kind::kBinary: {
        if (message.data.empty()) break;
        const auto type = static_cast<std::uint8_t>(message.data[0]);
        const noise::ByteView payload(reinterpret_cast<const std::uint8_t*>(message.data.data()) + 1,
                                      message.data.size() - 1);
        if (type == noise::kHandshakeEnvelope) {
          co_await handle_handshake_envelope(shared, payload);
        } else if (type == noise::kTransportEnvelope) {
          handle_transport_envelope(shared, payload, incoming);
        }
        break;
      }
    }
  }
}

Task<void> run_write(Shared& shared, WebsocketConnection& connection, const bool& stop) {
  while (!stop) {
    std::optional<OutFrame> frame = co_await shared.outgoing.pop(stop);
    if (!frame) co_return;
    if (const auto* text = std::get_if<wire::WireMessage>(&*frame)) {
      co_await connection.write(true, text->encode());
    } else {
      const noise::Bytes& envelope = std::get<noise::Bytes>(*frame);
      co_await connection.write(false, std::string(envelope.begin(), envelope.end()));
    }
    // A failed write loses its frame; the reader notices a broken connection.
  }
}

}  // namespace veltraxon_desktop_lib::strelix::client

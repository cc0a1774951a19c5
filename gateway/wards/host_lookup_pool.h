#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltraxon::gateway {

// What the resolver said of a host name: its address, or why there is none.
struct HostAnswer {
  std::string address;  // dotted IPv4 on success
  std::string error;    // otherwise why not
};

// One host name waiting for, or holding, its answer. The pool keeps the record while it works on
// it, so its asker may go meanwhile.
class HostLookup {
 public:
  using Notice = std::function<void()>;

  HostLookup(std::string host, Notice on_answer);

  const std::string& host() const { return host_; }
  // Nothing while the look-up is under way.
  std::optional<HostAnswer> answer() const;

 private:
  friend class HostLookupPool;

  // Keeps the answer and hands back the notice to give (none once forgotten).
  Notice settle(HostAnswer answer);
  void forget();

  const std::string host_;
  mutable std::mutex mutex_;
  std::optional<HostAnswer> answer_;
  Notice on_answer_;
};

// The gateway's few threads that look host names up, shared by every ward, so that a crowd of
// wards naming hosts, or a name server that never answers, holds a few threads and a bounded queue
// rather than a thread per ward. The C library's resolver cannot be cut short, so nobody waits on
// it: look_up() answers at once with a record that is answered later, and the asker is told
// (on_answer, from a pool thread) when it is.
//
// Threads are started as look-ups wait, up to the pool's count, and named "host-lookup". Past
// `max_waiting` look-ups waiting for a thread, and once stopped, a look-up is refused at once: its
// record holds the error already and no notice follows.
//
// stop() (and the destructor) refuses what still waits and ends the threads, waiting for them at
// most kStopWait: a thread stuck in the resolver is left to end on its own. It holds only the
// record it works on and the pool's shared state, never the pool, and gives no notice once the
// pool is stopped.
class HostLookupPool {
 public:
  using Resolve = std::function<HostAnswer(const std::string& host)>;

  static constexpr std::size_t kThreads = 4;
  static constexpr std::size_t kMaxWaiting = 1024;
  static constexpr std::chrono::milliseconds kStopWait{500};

  // resolve is called on the pool's threads, several at once; it may block.
  explicit HostLookupPool(std::size_t threads = kThreads, std::size_t max_waiting = kMaxWaiting,
                          Resolve resolve = resolve_ipv4);
  ~HostLookupPool();

  HostLookupPool(const HostLookupPool&) = delete;
  HostLookupPool& operator=(const HostLookupPool&) = delete;

  // Queues a look-up of the host; on_answer is called once its answer is in, unless it was
  // refused at once (answer() holds the refusal) or cancelled.
  std::shared_ptr<HostLookup> look_up(std::string host, HostLookup::Notice on_answer);
  // Takes a look-up that still waits out of the queue; one under way runs on. Either way its
  // notice is not given from now on, save one that a pool thread is giving this very moment.
  void cancel(const std::shared_ptr<HostLookup>& lookup);
  void stop();

  // The C library's resolver, the first IPv4 address (the core's UDP links are IPv4).
  static HostAnswer resolve_ipv4(const std::string& host);

 private:
  // What the threads share with the pool, kept by each thread for as long as it runs.
  struct State {
    State(std::size_t thread_count, std::size_t waiting_bound, Resolve resolver)
        : max_threads(thread_count), max_waiting(waiting_bound), resolve(std::move(resolver)) {}

    const std::size_t max_threads;
    const std::size_t max_waiting;
    const Resolve resolve;
    std::mutex mutex;
    std::condition_variable_any changed;
    // Under mutex.
    std::deque<std::shared_ptr<HostLookup>> waiting;
    std::size_t threads = 0;  // started (or about to be) and not ended
    std::size_t idle = 0;     // of them, waiting for work
    bool stopped = false;
  };

  static void work(const std::shared_ptr<State>& state, const std::stop_token& stop);
  static void serve(State& state, const std::stop_token& stop);
  void start_thread();

  const std::shared_ptr<State> state_;
  std::mutex threads_mutex_;
  // Under threads_mutex_.
  std::vector<std::jthread> threads_;
  bool threads_stopped_ = false;
};

}  // namespace veltraxon::gateway

/*
 * Resolves host names on a small set of background threads and leaves each result in a record that
 * its asker holds. A look-up enters a bounded queue, a thread takes it, resolves it with no lock
 * held, stores the answer in the record and then calls the asker's notice. The queue, the thread
 * counts and the stop flag sit in one shared state under one mutex, and each thread keeps that
 * state alive through its own pointer. Stopping first closes the queue, then gives the threads a
 * bounded time to end.
 */
#include "host_lookup_pool.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/thread_name.h"
#include "log_text.h"

namespace veltraxon::gateway {

namespace {

// Exceptions end here because a notice is the asker's code: one that threw on a pool thread would
// otherwise end that thread's serving loop.
void give(const HostLookup::Notice& notice) {
  if (!notice) {
    return;
  }
  try {
    notice();
  } catch (const std::exception& error) {
    spdlog::error("host look-up: the answer's notice failed: {}", log_text(error.what()));
  } catch (...) {
    spdlog::error("host look-up: the answer's notice failed");
  }
}

}  // namespace

// ---- One look-up --------------------------------------------------------------------------------

HostLookup::HostLookup(std::string host, Notice on_answer) : host_(std::move(host)), on_answer_(std::move(on_answer)) {}

std::optional<HostAnswer> HostLookup::answer() const {
  const std::lock_guard lock(mutex_);
  return answer_;
}

// The notice is handed back rather than called, so that it runs after mutex_ is released and may
// itself call answer(). Moving it out also means it can be given only once.
HostLookup::Notice HostLookup::settle(HostAnswer answer) {
  const std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
  return std::exchange(on_answer_, nullptr);
}

void HostLookup::forget() {
  const std::lock_guard lock(mutex_);
  on_answer_ = nullptr;
}

// ---- The pool -----------------------------------------------------------------------------------

HostLookupPool::HostLookupPool(std::size_t threads, std::size_t max_waiting, Resolve resolve)
    : state_(std::make_shared<State>(std::max<std::size_t>(threads, 1), max_waiting, std::move(resolve))) {}

HostLookupPool::~HostLookupPool() { stop(); }

std::shared_ptr<HostLookup> HostLookupPool::look_up(std::string host, HostLookup::Notice on_answer) {
  auto lookup = std::make_shared<HostLookup>(std::move(host), std::move(on_answer));
  bool start = false;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->stopped) {
      lookup->settle({{}, "host look-ups have stopped"});
      return lookup;
    }
    if (state_->waiting.size() >= state_->max_waiting) {
      lookup->settle({{}, "too many host look-ups waiting (" + std::to_string(state_->max_waiting) + ")"});
      return lookup;
    }
    state_->waiting.push_back(lookup);
    // Another thread only when every thread there is has work already.
    start = state_->waiting.size() > state_->idle && state_->threads < state_->max_threads;
    if (start) {
      // Counted before the thread exists, under the same lock as the check, so that simultaneous
      // callers cannot go past max_threads. start_thread() takes the count back if it fails.
      ++state_->threads;
    }
  }
  state_->changed.notify_one();
  if (start) {
    start_thread();
  }
  return lookup;
}

void HostLookupPool::start_thread() {
  std::string failure;
  {
    const std::lock_guard lock(threads_mutex_);
    if (!threads_stopped_) {
      try {
        threads_.emplace_back([state = state_](const std::stop_token& stop) { work(state, stop); });
        return;
      } catch (const std::system_error& error) {
        failure = error.what();
      }
    }
  }
  // Not started (stopped meanwhile, or the system has no thread to give): when no thread is left
  // at all, nothing would ever answer what waits.
  std::deque<std::shared_ptr<HostLookup>> unanswered;
  {
    const std::lock_guard lock(state_->mutex);
    // Undoes the count made in look_up(). If other threads remain, they will take what waits; if
    // this brings 1 down to 0, the whole queue is answered with the error below, outside the lock
    // because notices run there.
    --state_->threads;
    if (state_->threads == 0) {
      unanswered.swap(state_->waiting);
    }
  }
  state_->changed.notify_all();
  if (!failure.empty()) {
    spdlog::error("cannot start a host look-up thread: {}", log_text(failure));
  }
  for (const auto& lookup : unanswered) {
    give(lookup->settle({{}, failure.empty() ? "host look-ups have stopped" : "cannot start the look-up: " + failure}));
  }
}

void HostLookupPool::cancel(const std::shared_ptr<HostLookup>& lookup) {
  if (!lookup) {
    return;
  }
  {
    const std::lock_guard lock(state_->mutex);
    const auto at = std::find(state_->waiting.begin(), state_->waiting.end(), lookup);
    if (at != state_->waiting.end()) {
      state_->waiting.erase(at);
    }
  }
  // Needed also when the look-up was no longer queued: a thread working on it will then get an
  // empty notice from settle().
  lookup->forget();
}

void HostLookupPool::stop() {
  std::deque<std::shared_ptr<HostLookup>> refused;
  {
    const std::lock_guard lock(state_->mutex);
    // Set under the lock that look_up() checks it under, so nothing can join the queue after the
    // swap.
    state_->stopped = true;
    refused.swap(state_->waiting);
  }
  for (const auto& lookup : refused) {
    lookup->settle({{}, "host look-ups have stopped"});  // their askers are going too: no notice
  }
  std::vector<std::jthread> threads;
  {
    const std::lock_guard lock(threads_mutex_);
    threads_stopped_ = true;
    // Taking the threads out lets the waiting below run without threads_mutex_, and a later stop()
    // finds none and returns.
    threads.swap(threads_);
  }
  if (threads.empty()) {
    return;  // stopped before, or never needed
  }
  // All are asked before any is waited for, so they share a single kStopWait instead of using one
  // each.
  for (auto& thread : threads) {
    thread.request_stop();
  }
  state_->changed.notify_all();
  bool ended = false;
  {
    std::unique_lock lock(state_->mutex);
    ended = state_->changed.wait_for(lock, kStopWait, [this] { return state_->threads == 0; });
  }
  for (auto& thread : threads) {
    if (ended) {
      thread.join();
    } else {
      // Stuck in the resolver: it ends on its own, holding nothing of this object.
      thread.detach();
    }
  }
  if (!ended) {
    spdlog::warn("host look-ups still waiting for the resolver are left to end on their own");
  }
}

void HostLookupPool::work(const std::shared_ptr<State>& state, const std::stop_token& stop) {
  name_this_thread("host-lookup");
  try {
    serve(*state, stop);
  } catch (const std::exception& error) {
    spdlog::error("host look-up thread failed: {}", log_text(error.what()));
  } catch (...) {
    spdlog::error("host look-up thread failed");
  }
  {
    const std::lock_guard lock(state->mutex);
    // Reached after a failure in serve() too; otherwise stop() would wait its full time for a
    // thread that had already gone.
    --state->threads;
  }
  state->changed.notify_all();
}

void HostLookupPool::serve(State& state, const std::stop_token& stop) {
  for (;;) {
    std::shared_ptr<HostLookup> lookup;
    {
      std::unique_lock lock(state.mutex);
      ++state.idle;
      state.changed.wait(lock, stop, [&state] { return state.stopped || !state.waiting.empty(); });
      --state.idle;
      if (state.stopped || stop.stop_requested()) {
        return;
      }
      lookup = std::move(state.waiting.front());
      // Leaving the queue frees a place at once, so max_waiting does not count look-ups being
      // resolved.
      state.waiting.pop_front();
    }
    HostAnswer answer;
    try {
      answer = state.resolve(lookup->host());
    } catch (const std::exception& error) {
      answer = {{}, std::string("the look-up failed: ") + error.what()};
    } catch (...) {
      answer = {{}, "the look-up failed"};
    }
    // Ensures that a settled record has an address or an error, even if the resolver returned
    // neither.
    if (answer.address.empty() && answer.error.empty()) {
      answer.error = "no address";
    }
    const auto notice = lookup->settle(std::move(answer));
    bool stopped = false;
    {
      const std::lock_guard lock(state.mutex);
      // Read again because the resolver may have blocked across a stop(). The record keeps its
      // answer either way.
      stopped = state.stopped;
    }
    if (!stopped) {
      give(notice);
    }
  }
}

HostAnswer HostLookupPool::resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); status != 0) {
    return {{}, ::gai_strerror(status)};
  }
  HostAnswer answer;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
      answer.address = text;
      break;
    }
  }
  ::freeaddrinfo(found);
  if (answer.address.empty()) {
    answer.error = "no IPv4 address";
  }
  return answer;
}

}  // namespace veltraxon::gateway

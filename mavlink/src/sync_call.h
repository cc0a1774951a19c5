#pragma once

#include <functional>
#include <future>
#include <memory>

namespace veltraxon::mav::detail {

// Runs an asynchronous operation and waits for its one completion. The completion is made by a
// library thread without going through the callback thread, so this may be called from a callback.
template <typename Result, typename Start>
Result call_sync(Start&& start)
{
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    start([promise](Result result) { promise->set_value(std::move(result)); });
    return future.get();
}

}  // namespace veltraxon::mav::detail

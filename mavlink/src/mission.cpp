/*
 * Offers mission operations in blocking and callback form on top of the system's mission client.
 * Blocking calls give the client a completion supplied by call_sync, while the async ones wrap the
 * user's callback so that it is posted to the executor. The implementation object remembers its
 * progress subscriptions and the last transfer started through it, so that destruction and
 * cancel_transfer act on this object's own work.
 */
#include "veltraxon/mav/mission.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "sync_call.h"
#include "system_impl.h"

namespace veltraxon::mav {
namespace detail {

// The plugin's view of the system's mission client; what this object started ends with it.
class MissionImpl {
public:
    using Done = MissionClient::Done;
    using DownloadResult = std::pair<Mission::Result, Mission::MissionPlan>;

    explicit MissionImpl(std::shared_ptr<SystemImpl> owner) : system(std::move(owner)) {}

    ~MissionImpl()
    {
        std::vector<std::uint64_t> handles;
        {
            std::lock_guard lock(mutex);
            // Taken out under the lock but unsubscribed after it is released, so the mutex is not
            // held during calls into the client.
            handles.swap(progress_handles);
        }
        for (const auto id : handles) {
            client().progress_subscriptions().unsubscribe(id);
        }
        // The id may be 0, when nothing was started here, or that of a transfer that has already
        // ended.
        client().cancel(last_transfer.load());
    }

    MissionImpl(const MissionImpl&) = delete;
    MissionImpl& operator=(const MissionImpl&) = delete;

    [[nodiscard]] MissionClient& client() const { return system->mission(); }

    // Only one transfer runs per system at a time, so the last one started is all we may cancel.
    void started(std::uint64_t transfer_id)
    {
        // An id of 0 is not stored, so it cannot displace the id of an earlier transfer that
        // cancel_transfer may still need.
        if (transfer_id != 0) {
            last_transfer.store(transfer_id);
        }
    }

    // Wraps a user callback so it runs on the callback thread.
    [[nodiscard]] Done to_user(const Mission::ResultCallback& callback) const
    {
        // Captures the executor and the callback, not this, so a completion that arrives after the
        // object is gone does not touch it.
        return [executor = system->executor(), callback](Mission::Result result) {
            executor->post([callback, result] {
                // Calling an empty std::function throws, so a user may pass none and simply hear
                // nothing.
                if (callback) {
                    callback(result);
                }
            });
        };
    }

    // Keeps the client reachable through the whole destructor, since members are destroyed only
    // after its body.
    const std::shared_ptr<SystemImpl> system;
    std::mutex mutex;
    std::vector<std::uint64_t> progress_handles;
    std::atomic<std::uint64_t> last_transfer{0};
};

}  // namespace detail

using Done = detail::MissionImpl::Done;

Mission::Mission(std::shared_ptr<System> system) : Mission(*system) {}

Mission::Mission(System& system) : impl_(std::make_unique<detail::MissionImpl>(system.impl_)) {}

Mission::~Mission() = default;

Mission::Result Mission::upload_mission(const MissionPlan& mission_plan) const
{
    // The completion goes to the client directly, not through to_user, so the waiting caller does
    // not depend on the callback thread being free.
    return detail::call_sync<Result>(
        [&](Done done) { impl_->started(impl_->client().upload(mission_plan, std::move(done))); });
}

void Mission::upload_mission_async(const MissionPlan& mission_plan, const ResultCallback& callback) const
{
    impl_->started(impl_->client().upload(mission_plan, impl_->to_user(callback)));
}

std::pair<Mission::Result, Mission::MissionPlan> Mission::download_mission() const
{
    using DownloadResult = detail::MissionImpl::DownloadResult;
    // call_sync handles one value but the client reports two, so the inner lambda packs result and
    // plan into a pair.
    return detail::call_sync<DownloadResult>([&](std::function<void(DownloadResult)> done) {
        impl_->started(impl_->client().download(
            [done = std::move(done)](Result result, MissionPlan plan) { done({result, std::move(plan)}); }));
    });
}

void Mission::download_mission_async(const DownloadMissionCallback& callback) const
{
    impl_->started(impl_->client().download([executor = impl_->system->executor(), callback](Result result, MissionPlan plan) {
        // Mutable because the captured plan is moved on to the callback; in a const lambda that
        // move would become a copy.
        executor->post([callback, result, plan = std::move(plan)]() mutable {
            if (callback) {
                callback(result, std::move(plan));
            }
        });
    }));
}

void Mission::cancel_transfer() const
{
    // Reaches the last upload, download or clear started through this object; start, pause and
    // set_current are not recorded.
    impl_->client().cancel(impl_->last_transfer.load());
}

Mission::Result Mission::start_mission() const
{
    return detail::call_sync<Result>([&](Done done) { impl_->client().start(std::move(done)); });
}

void Mission::start_mission_async(const ResultCallback& callback) const
{
    impl_->client().start(impl_->to_user(callback));
}

Mission::Result Mission::pause_mission() const
{
    return detail::call_sync<Result>([&](Done done) { impl_->client().pause(std::move(done)); });
}

void Mission::pause_mission_async(const ResultCallback& callback) const
{
    impl_->client().pause(impl_->to_user(callback));
}

Mission::Result Mission::clear_mission() const
{
    // Recorded as a transfer, unlike start and pause, so cancel_transfer and the destructor apply
    // to it too.
    return detail::call_sync<Result>(
        [&](Done done) { impl_->started(impl_->client().clear(std::move(done))); });
}

Mission::Result Mission::set_current_mission_item(std::int32_t index) const
{
    return detail::call_sync<Result>([&](Done done) { impl_->client().set_current(index, std::move(done)); });
}

Mission::Result Mission::set_return_to_launch_after_mission(bool enable) const
{
    impl_->client().set_return_to_launch_after_mission(enable);
    // There is no completion to wait for: the flag is handed to the client and Success returned at
    // once.
    return Result::Success;
}

std::pair<Mission::Result, bool> Mission::get_return_to_launch_after_mission() const
{
    return {Result::Success, impl_->client().return_to_launch_after_mission()};
}

Mission::MissionProgressHandle Mission::subscribe_mission_progress(const MissionProgressCallback& callback)
{
    const auto id = impl_->client().progress_subscriptions().subscribe(callback);
    std::lock_guard lock(impl_->mutex);
    // Remembered so that the destructor can end a subscription the user never dropped.
    impl_->progress_handles.push_back(id);
    return MissionProgressHandle{id};
}

void Mission::unsubscribe_mission_progress(MissionProgressHandle handle)
{
    {
        std::lock_guard lock(impl_->mutex);
        // Erasing under the lock decides who unsubscribes: of two calls with the same handle, only
        // the one that removed the id goes on to the client.
        if (std::erase(impl_->progress_handles, handle.id()) == 0) {
            return;  // not ours, or already gone
        }
    }
    impl_->client().progress_subscriptions().unsubscribe(handle.id());
}

Mission::MissionProgress Mission::mission_progress() const
{
    return impl_->client().progress();
}

}  // namespace veltraxon::mav

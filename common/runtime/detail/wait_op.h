// Pending asynchronous waits on a channel: a completion handler parked until the channel's state
// changes, completed at most once, either by the channel or by per-operation cancellation.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace nimbrolan::rt::detail {

class WaitOp {
  public:
    virtual ~WaitOp() = default;
    // Hands the result to the waiter's executor. Called once, never under the channel's lock.
    virtual void complete(boost::system::error_code ec) = 0;

    bool pending = true;  // guarded by the owning ChannelCore's mutex
};

template <class Handler>
class WaitOpFor final : public WaitOp {
  public:
    explicit WaitOpFor(Handler handler)
        : work_(boost::asio::make_work_guard(handler)), handler_(std::move(handler)) {}

    void complete(boost::system::error_code ec) override {
        // Never run the waiter inline: the caller may be a producer deep in its own work.
        boost::asio::post(boost::asio::append(std::move(handler_), ec));
        work_.reset();
    }

  private:
    decltype(boost::asio::make_work_guard(std::declval<Handler&>())) work_;
    Handler handler_;
};

using WaitList = std::vector<std::shared_ptr<WaitOp>>;

// The type-independent half of a channel: its lock, its ends and everybody waiting on it.
struct ChannelCore {
    explicit ChannelCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;

    // Plain threads.
    std::condition_variable item_or_closed;  // a blocking receive waits on this
    std::condition_variable room_or_closed;  // a blocking send waits on this
    std::size_t blocked_receivers = 0;
    std::size_t blocked_senders = 0;

    // Coroutines and other asynchronous waiters.
    WaitList readers;  // readiness waits of the receiver
    WaitList writers;  // sends waiting for room

    // Marks every op of `list` done and moves them to `out`; complete them after unlocking.
    static void take_all(WaitList& list, WaitList& out) {
        for (auto& op : list) {
            op->pending = false;
            out.push_back(std::move(op));
        }
        list.clear();
    }
    static void complete_all(WaitList& ops, boost::system::error_code ec) {
        for (auto& op : ops) op->complete(ec);
    }
};

// Installed in the waiter's cancellation slot. It holds only weak references, so it is harmless
// when it outlives the wait or the channel.
struct CancelWait {
    std::weak_ptr<ChannelCore> core;
    std::weak_ptr<WaitOp> op;
    WaitList ChannelCore::*list;

    void operator()(boost::asio::cancellation_type type) const {
        if (type == boost::asio::cancellation_type::none) return;
        auto c = core.lock();
        auto o = op.lock();
        if (!c || !o) return;
        {
            std::lock_guard lock(c->mutex);
            if (!o->pending) return;
            o->pending = false;
            auto& waiters = (*c).*list;
            waiters.erase(std::remove(waiters.begin(), waiters.end(), o), waiters.end());
        }
        o->complete(boost::asio::error::operation_aborted);
    }
};

// Starts a wait that completes with success once `ready()` holds (checked under the lock now, and
// re-checked by whoever wakes `list`), or with operation_aborted when cancelled.
template <class Token, class Ready>
auto async_wait_until(std::shared_ptr<ChannelCore> core, WaitList ChannelCore::*list, Ready ready,
                      Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = std::move(core), list, ready](auto handler) mutable {
            using Handler = std::decay_t<decltype(handler)>;
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(core->mutex);
            if (ready()) {
                lock.unlock();
                boost::asio::post(boost::asio::append(std::move(handler), boost::system::error_code()));
                return;
            }
            auto op = std::make_shared<WaitOpFor<Handler>>(std::move(handler));
            // Installed under the lock, so no waker can complete the op (and let its owner reuse
            // the slot) before the slot holds our handler.
            if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{core, op, list});
            ((*core).*list).push_back(std::move(op));
        },
        token);
}

}  // namespace nimbrolan::rt::detail

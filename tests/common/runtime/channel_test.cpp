/*
 * Tests the bounded multi-sender channel and the one-shot channel at three levels: scripted
 * non-waiting calls, plain threads using the blocking calls, and coroutines run on a Runtime. The
 * scripts are plain data that one switch-based interpreter runs against a fresh capacity-2
 * channel, with a vector of senders standing in for clones. Thread tests detect an ongoing wait by
 * a std::future that is still pending after a short wait_for, and bound every wait that must end
 * with kHang. The coroutine tests drive receives through block_on or spawn, and the stress tests
 * check that items arrive once each, in per-producer order, with exact totals, even when receives
 * and sends are abandoned by time-outs or cancellation.
 */
#include "common/runtime/channel.h"
#include "common/runtime/oneshot.h"
#include "common/runtime/runtime.h"
#include "common/runtime/time.h"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nimbrolan::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

// Generous bound for waits that must end; only a broken channel ever reaches it.
constexpr auto kHang = 10s;

// ---------------------------------------------------------------------------------------------
// Non-waiting semantics, as scripts of steps against one channel of capacity 2.

enum class Op { TrySend, TryRecv, CloneSender, DropSender, DropReceiver, Ready, SenderClosed };

// One scripted action. Only the fields its op reads matter; the others keep their defaults.
struct Step {
    Op op;
    int value = 0;  // TrySend: the item; TryRecv: the expected item
    SendStatus send = SendStatus::sent;
    RecvStatus recv = RecvStatus::item;
    bool flag = false;  // Ready / SenderClosed: expected answer
};

// Builds a TrySend step. The expected receive status is left at its default because TrySend never
// reads it.
Step try_send(int v, SendStatus expect) {
    return {Op::TrySend, v, expect, {}, false};
}
// v is only compared when expect is RecvStatus::item, so the default 0 is fine for empty and
// closed.
Step try_recv(RecvStatus expect, int v = 0) {
    return {Op::TryRecv, v, {}, expect, false};
}
Step clone_sender() {
    return {Op::CloneSender};
}
// The interpreter drops the sender at the back of its vector, which is the most recent clone if
// one exists.
Step drop_sender() {
    return {Op::DropSender};
}
Step drop_receiver() {
    return {Op::DropReceiver};
}
// Expected answer of rx.ready(), which the scripts show is true for a queued item and also for a
// closed channel.
Step ready(bool expect) {
    return {Op::Ready, 0, {}, {}, expect};
}
Step sender_closed(bool expect) {
    return {Op::SenderClosed, 0, {}, {}, expect};
}

// The name goes into SCOPED_TRACE, so a failing expectation reports which script and which step
// broke.
struct Script {
    std::string name;
    std::vector<Step> steps;
};

// Trace of the first script: capacity 2, so after 1 and 2 are queued, sending 3 gives full. One
// receive takes 1 and makes room, so 3 now fits, and receives give 2, 3 and then empty.
TEST(ChannelSemanticsTest, NonWaitingOperations) {
    using S = SendStatus;
    using R = RecvStatus;
    // In "a clone keeps the channel open", the first drop still leaves one live sender, so the
    // receive reports empty and not closed. Only the second drop closes the channel.
    const std::vector<Script> scripts = {
        {"fifo up to capacity, then full",
         {ready(false), try_send(1, S::sent), ready(true), try_send(2, S::sent), try_send(3, S::full),
          try_recv(R::item, 1), try_send(3, S::sent), try_recv(R::item, 2), try_recv(R::item, 3),
          try_recv(R::empty), ready(false)}},
        {"last sender gone: drain, then closed",
         {try_send(1, S::sent), try_send(2, S::sent), drop_sender(), ready(true), try_recv(R::item, 1),
          try_recv(R::item, 2), try_recv(R::closed), try_recv(R::closed), ready(true)}},
        {"a clone keeps the channel open",
         {clone_sender(), try_send(1, S::sent), drop_sender(), try_recv(R::item, 1), try_recv(R::empty),
          ready(false), drop_sender(), try_recv(R::closed)}},
        {"receiver gone: sends fail, also with room",
         {try_send(1, S::sent), sender_closed(false), drop_receiver(), sender_closed(true),
          try_send(2, S::closed), try_send(3, S::closed)}},
        {"receiver gone while full: closed wins over full",
         {try_send(1, S::sent), try_send(2, S::sent), try_send(3, S::full), drop_receiver(),
          try_send(3, S::closed)}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        // Each script gets its own channel, so no state leaks from one script into the next.
        auto [tx, rx] = make_channel<int>(2);
        // back() is the sender every TrySend and SenderClosed step acts on. Clones are pushed at
        // the back.
        std::vector<Sender<int>> senders;
        senders.push_back(std::move(tx));
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = script.steps[i];
            switch (s.op) {
                case Op::TrySend:
                    EXPECT_EQ(senders.back().try_send(s.value), s.send);
                    break;
                case Op::TryRecv: {
                    auto r = rx.try_recv();
                    EXPECT_EQ(r.status, s.recv);
                    // An item is present exactly when the status is item; empty, closed and
                    // timeout carry none.
                    EXPECT_EQ(r.item.has_value(), s.recv == RecvStatus::item);
                    if (r.item) {
                        EXPECT_EQ(*r.item, s.value);
                    }
                    break;
                }
                case Op::CloneSender:
                    // Copying a Sender is the clone operation; the copy counts as one more live
                    // sender.
                    senders.push_back(senders.back());
                    break;
                case Op::DropSender:
                    // pop_back destroys the back sender, which is the drop the step asks for.
                    senders.pop_back();
                    // Trace for the clone script: [tx, clone] becomes [default, tx] after the
                    // first drop, and [default, default] after the second. back() always names a
                    // sender, and the default ones hold no channel.
                    senders.insert(senders.begin(), Sender<int>());  // keep back() usable
                    break;
                case Op::DropReceiver:
                    // Closing the receiver is what the scripts call dropping it.
                    rx.close();
                    break;
                case Op::Ready:
                    EXPECT_EQ(rx.ready(), s.flag);
                    break;
                case Op::SenderClosed:
                    EXPECT_EQ(senders.back().is_closed(), s.flag);
                    break;
            }
        }
    }
}

// A send that fails must not consume the item. Only SendStatus::sent moves out of the unique_ptr;
// full and closed hand it back intact.
TEST(ChannelSemanticsTest, FailedSendsLeaveTheItemWithTheCaller) {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
    auto first = std::make_unique<int>(1);
    EXPECT_EQ(tx.try_send(std::move(first)), SendStatus::sent);
    EXPECT_EQ(first, nullptr);

    auto second = std::make_unique<int>(2);
    EXPECT_EQ(tx.try_send(std::move(second)), SendStatus::full);
    // ASSERT rather than EXPECT, so the dereference on the next line is never reached with a null
    // pointer.
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, 2);

    rx.close();
    EXPECT_EQ(tx.try_send(std::move(second)), SendStatus::closed);
    ASSERT_NE(second, nullptr);
    // blocking_send on a closed channel returns closed at once instead of waiting, and it also
    // leaves the item with the caller.
    EXPECT_EQ(tx.blocking_send(std::move(second)), SendStatus::closed);
    ASSERT_NE(second, nullptr);
}

// Counts owners: the local counter plus two queued copies makes 3. After close only the local one
// is left, so close destroys the queued items right away, while tx is still alive.
TEST(ChannelSemanticsTest, ClosingTheReceiverDestroysQueuedItems) {
    auto counter = std::make_shared<int>(0);
    auto [tx, rx] = make_channel<std::shared_ptr<int>>(4);
    ASSERT_EQ(tx.try_send(counter), SendStatus::sent);
    ASSERT_EQ(tx.try_send(counter), SendStatus::sent);
    EXPECT_EQ(counter.use_count(), 3);
    rx.close();
    EXPECT_EQ(counter.use_count(), 1);
}

// Copy assignment must give up the old channel's sender share and take one in the new channel,
// otherwise closing would come too early or never.
TEST(ChannelSemanticsTest, SenderAssignmentKeepsTheCountRight) {
    auto [tx, rx] = make_channel<int>(4);
    auto [other_tx, other_rx] = make_channel<int>(4);
    Sender<int> copy = tx;
    copy = other_tx;  // gives up its share of the first channel
    // Still open: tx keeps the first channel alive, and copy no longer counts there.
    EXPECT_FALSE(rx.ready());
    tx.reset();
    // tx was the last sender of the first channel, which shows that copy really released its share
    // at the assignment.
    EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
    other_tx = copy;  // self-channel assignment: still one sender alive
    EXPECT_FALSE(other_rx.ready());
    // copy drops its share of the second channel, leaving other_tx as the only sender.
    copy = Sender<int>();
    other_tx.reset();
    EXPECT_EQ(other_rx.try_recv().status, RecvStatus::closed);
}

// ---------------------------------------------------------------------------------------------
// Plain threads.

TEST(ChannelThreadTest, BlockingSendWaitsForRoomAndFailsWhenTheReceiverGoes) {
    {
        // Capacity 1 already holds one item, so the second send has to wait for room.
        auto [tx, rx] = make_channel<int>(1);
        ASSERT_EQ(tx.try_send(1), SendStatus::sent);
        // Captures the sender by reference, so the async call uses the same sender and creates no
        // clone that would count as another sender.
        auto sending = std::async(std::launch::async, [&tx = tx] { return tx.blocking_send(2); });
        // A future still pending after 50ms shows the send is waiting rather than failing with
        // full.
        EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);  // waits while full
        EXPECT_EQ(*rx.try_recv().item, 1);
        // Taking item 1 made room, so the waiting send completes as sent and its item follows in
        // FIFO order.
        EXPECT_EQ(sending.get(), SendStatus::sent);
        EXPECT_EQ(*rx.try_recv().item, 2);
    }
    {
        auto [tx, rx] = make_channel<int>(1);
        ASSERT_EQ(tx.try_send(1), SendStatus::sent);
        auto sending = std::async(std::launch::async, [&tx = tx] { return tx.blocking_send(2); });
        EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);
        // Closing the receiver must wake the waiting sender, which then reports closed instead of
        // hanging.
        rx.close();
        // A kHang wait turns a missed wake-up into a test failure instead of a hung test.
        ASSERT_EQ(sending.wait_for(kHang), std::future_status::ready);
        EXPECT_EQ(sending.get(), SendStatus::closed);
    }
}

// blocking_recv_until gives timeout, item or closed, depending on what comes first relative to the
// deadline.
TEST(ChannelThreadTest, BlockingReceiveWithDeadline) {
    auto [tx, rx] = make_channel<int>(4);
    // Nothing there: the deadline ends the wait.
    const auto before = std::chrono::steady_clock::now();
    auto r = rx.blocking_recv_until(before + 30ms);
    EXPECT_EQ(r.status, RecvStatus::timeout);
    // The timeout is not reported before the deadline has passed.
    EXPECT_GE(std::chrono::steady_clock::now(), before + 30ms);
    // A deadline in the past still takes what is queued.
    ASSERT_EQ(tx.try_send(7), SendStatus::sent);
    // before now lies in the past, but the queued 7 is still returned, so the queue is checked
    // before the deadline.
    r = rx.blocking_recv_until(before);
    ASSERT_EQ(r.status, RecvStatus::item);
    EXPECT_EQ(*r.item, 7);
    // An item from another thread wakes the wait.
    auto producer = std::async(std::launch::async, [&tx = tx] {
        std::this_thread::sleep_for(20ms);
        return tx.try_send(8);
    });
    r = rx.blocking_recv_until(std::chrono::steady_clock::now() + kHang);
    ASSERT_EQ(r.status, RecvStatus::item);
    EXPECT_EQ(*r.item, 8);
    EXPECT_EQ(producer.get(), SendStatus::sent);
    // The last sender leaving wakes the wait with closed.
    auto leaving = std::async(std::launch::async, [tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.reset();
    });
    r = rx.blocking_recv_until(std::chrono::steady_clock::now() + kHang);
    EXPECT_EQ(r.status, RecvStatus::closed);
    leaving.get();
}

// Capacity 2 against 100 items makes the producer block again and again. When the thread ends, its
// moved-in sender is destroyed, and that ends the drain.
TEST(ChannelThreadTest, BlockingReceiveWithoutDeadlineDrainsThenReportsSenderGone) {
    auto [tx, rx] = make_channel<int>(2);
    std::thread producer([tx = std::move(tx)]() mutable {
        // A failed ASSERT inside the thread only returns from the lambda; the main thread then
        // sees fewer items.
        for (int i = 0; i < 100; ++i) ASSERT_EQ(tx.blocking_send(i), SendStatus::sent);
    });
    for (int i = 0; i < 100; ++i) {
        auto item = rx.blocking_recv();
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(*item, i);
    }
    // nullopt from blocking_recv means drained and closed, not empty.
    EXPECT_EQ(rx.blocking_recv(), std::nullopt);
    producer.join();
}

// Six producers on a capacity-3 channel, mixing blocking and polling sends. Items from one
// producer must keep their order, while different producers may interleave.
TEST(ChannelThreadTest, ManyBlockingProducersOneBlockingConsumer) {
    constexpr int kProducers = 6;
    constexpr int kPerProducer = 2000;
    auto [tx, rx] = make_channel<std::pair<int, int>>(3);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // tx = tx gives each thread its own clone, so the channel stays open until every producer
        // has finished.
        producers.emplace_back([tx = tx, p]() mutable {
            for (int i = 0; i < kPerProducer; ++i) {
                // Odd i uses blocking_send, even i spins on try_send with yield. Both paths feed
                // the same per-producer sequence.
                if (i % 2) {
                    ASSERT_EQ(tx.blocking_send(std::pair{p, i}), SendStatus::sent);
                } else {
                    // The pair is named because a full try_send hands it back, and the loop
                    // retries with the same value.
                    std::pair item{p, i};
                    while (tx.try_send(item) == SendStatus::full) std::this_thread::yield();
                }
            }
        });
    }
    // Drops the main thread's clone. Without this the channel never closes and the receive loop
    // below never ends.
    tx.reset();
    // next[p] is the next index expected from producer p. For example, after (2,0) and (2,1),
    // next[2] is 2.
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto item = rx.blocking_recv()) {
        auto [p, i] = *item;
        ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
        ++next[p];
        ++total;
    }
    EXPECT_EQ(total, kProducers * kPerProducer);
    for (auto& t : producers) t.join();
}

// Four clones wait on a full capacity-1 channel. One close must wake every one of them, not just
// the first.
TEST(ChannelThreadTest, ReceiverGoingAwayReleasesEveryBlockedSender) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.try_send(0), SendStatus::sent);
    std::vector<std::future<SendStatus>> blocked;
    for (int i = 0; i < 4; ++i) {
        blocked.push_back(
            std::async(std::launch::async, [tx = tx, i]() mutable { return tx.blocking_send(i); }));
    }
    // Gives the sends time to start waiting. If some have not started yet, they still meet a
    // closed channel and report closed.
    std::this_thread::sleep_for(30ms);
    rx.close();
    for (auto& f : blocked) {
        ASSERT_EQ(f.wait_for(kHang), std::future_status::ready);
        EXPECT_EQ(f.get(), SendStatus::closed);
    }
}

// ---------------------------------------------------------------------------------------------
// Coroutines.

class ChannelAsyncTest : public ::testing::Test {
  protected:
    // One Runtime per test, with the constructor arguments 2 and 2.
    Runtime runtime_{2, 2};
};

// A producer thread paced at 5ms feeds a coroutine consumer. recv() yields an optional whose
// nullopt marks drained and closed.
TEST_F(ChannelAsyncTest, ReceiveDrainsThenReportsSenderGone) {
    auto [tx, rx] = make_channel<std::string>(4);
    std::thread producer([tx = std::move(tx)]() mutable {
        for (const char* s : {"a", "b", "c"}) {
            std::this_thread::sleep_for(5ms);
            ASSERT_EQ(tx.blocking_send(std::string(s)), SendStatus::sent);
        }
    });
    auto received = runtime_.block_on([](Receiver<std::string>& r) -> awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (auto item = co_await r.recv()) out.push_back(*item);
        co_return out;
    }(rx));
    producer.join();
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c"}));
}

// async_wait_ready completes for a queued item or for a closed channel, and takes nothing in
// either case.
TEST_F(ChannelAsyncTest, ReadinessWaitConsumesNothingAndSeesSenderGone) {
    auto [tx, rx] = make_channel<int>(2);
    runtime_.block_on([](Sender<int>& t, Receiver<int>& r) -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            ex,
            [&t]() -> awaitable<void> {
                co_await sleep_for(10ms);
                // The sleep makes the first readiness wait actually suspend before the item
                // arrives. The send status is ignored.
                t.try_send(5);
            },
            boost::asio::detached);
        co_await r.async_wait_ready(use_awaitable);
        co_await r.async_wait_ready(use_awaitable);  // still ready: nothing was taken
        // The item is still there after two readiness waits, which shows neither one consumed it.
        EXPECT_EQ(*r.try_recv().item, 5);
        boost::asio::co_spawn(
            ex,
            [&t]() -> awaitable<void> {
                co_await sleep_for(10ms);
                // Resetting the only sender closes the channel, which also counts as ready.
                t.reset();
            },
            boost::asio::detached);
        co_await r.async_wait_ready(use_awaitable);
        EXPECT_EQ(r.try_recv().status, RecvStatus::closed);
    }(tx, rx));
}

// The spawned coroutine passes its send status through a promise, so the test thread can time the
// wait.
TEST_F(ChannelAsyncTest, AsyncSendWaitsForRoomAndFailsWhenTheReceiverGoes) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::sent);
    std::promise<SendStatus> result;
    runtime_.spawn([&tx = tx, &result]() -> awaitable<void> { result.set_value(co_await tx.send(2)); });
    auto future = result.get_future();
    // Still pending after 30ms: the send is waiting for room on the full channel.
    EXPECT_EQ(future.wait_for(30ms), std::future_status::timeout);
    EXPECT_EQ(*rx.try_recv().item, 1);
    ASSERT_EQ(future.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(future.get(), SendStatus::sent);

    std::promise<SendStatus> second;
    runtime_.spawn([&tx = tx, &second]() -> awaitable<void> { second.set_value(co_await tx.send(3)); });
    auto second_future = second.get_future();
    EXPECT_EQ(second_future.wait_for(30ms), std::future_status::timeout);
    // The second send waits on the full channel again, and closing the receiver ends it with
    // closed.
    rx.close();
    ASSERT_EQ(second_future.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(second_future.get(), SendStatus::closed);
}

// recv_for gives timeout when nothing arrives in time, item when one is queued or arrives, and
// closed after the last sender is gone.
TEST_F(ChannelAsyncTest, ReceiveWithDeadline) {
    auto [tx, rx] = make_channel<int>(2);
    runtime_.block_on([](Sender<int>& t, Receiver<int>& r) -> awaitable<void> {
        auto res = co_await r.recv_for(20ms);
        EXPECT_EQ(res.status, RecvStatus::timeout);
        t.try_send(1);
        res = co_await r.recv_for(0ms);  // already queued: no time needed
        EXPECT_EQ(res.status, RecvStatus::item);
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            ex,
            [&t]() -> awaitable<void> {
                co_await sleep_for(10ms);
                t.try_send(2);
                co_await sleep_for(10ms);
                t.reset();
            },
            boost::asio::detached);
        // The helper sends 2 at about 10ms and resets the sender at about 20ms, both well within
        // kHang.
        res = co_await r.recv_for(kHang);
        EXPECT_EQ(res.status, RecvStatus::item);
        EXPECT_EQ(res.item.value_or(-1), 2);
        // After the reset, the next receive sees closed rather than waiting out kHang.
        res = co_await r.recv_for(kHang);
        EXPECT_EQ(res.status, RecvStatus::closed);
    }(tx, rx));
}

// A producer thread sends 0..N-1 while the consumer keeps abandoning its receives in every way a
// caller can: short deadlines, a parallel group racing a timer, and a cancellation signal fired
// from another task. Every item must arrive exactly once and in order.
TEST_F(ChannelAsyncTest, CancelledReceivesNeverLoseItems) {
    // The fixed seeds make the producer's random pauses and the consumer's random deadlines the
    // same on every run.
    constexpr int kItems = 3000;
    auto [tx, rx] = make_channel<int>(4);
    std::thread producer([tx = std::move(tx)]() mutable {
        std::minstd_rand rng(7);
        for (int i = 0; i < kItems; ++i) {
            if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
            ASSERT_EQ(tx.blocking_send(i), SendStatus::sent);
        }
    });

    auto received = runtime_.block_on([](Receiver<int>& r) -> awaitable<std::vector<int>> {
        using namespace boost::asio::experimental;
        std::vector<int> out;
        auto ex = co_await boost::asio::this_coro::executor;
        std::minstd_rand rng(11);
        // round % 3 cycles through the three ways of abandoning a receive. The loop only ends when
        // a completed receive reports closed.
        for (int round = 0;; ++round) {
            std::optional<int> got;
            bool closed = false;
            switch (round % 3) {
                case 0: {  // deadline receive
                    // Deadlines from 0 to 299 microseconds, so some receives give up at once, and
                    // only if nothing is queued.
                    auto res = co_await r.recv_for(std::chrono::microseconds(rng() % 300));
                    if (res.status == RecvStatus::item) got = res.item;
                    closed = res.status == RecvStatus::closed;
                    break;
                }
                case 1: {  // a receive racing a timer in a parallel group
                    // The timer races the receive. wait_for_one ends the group when either one
                    // finishes and cancels the other.
                    boost::asio::steady_timer timer(ex, std::chrono::microseconds(rng() % 300));
                    auto [order, error, value, timer_error] =
                        co_await make_parallel_group(
                            boost::asio::co_spawn(ex, r.recv(), boost::asio::deferred),
                            timer.async_wait(boost::asio::deferred))
                            .async_wait(wait_for_one(), use_awaitable);
                    (void)order;
                    (void)timer_error;
                    // A receive that completed, even after losing the race, carries its item.
                    if (!error) {
                        // A completed receive with an empty optional means the channel is closed
                        // and drained.
                        if (value) got = value;
                        closed = !value;
                    }
                    break;
                }
                case 2: {  // a receive cancelled by a signal that another task fires
                    // The signal lives in this scope, and the completion handler below reports the
                    // outcome through a promise.
                    boost::asio::cancellation_signal cancel;
                    std::promise<std::optional<int>> done;
                    bool completed = false;
                    boost::asio::co_spawn(ex, r.recv(),
                                          boost::asio::bind_cancellation_slot(
                                              cancel.slot(), [&](std::exception_ptr e, std::optional<int> v) {
                                                  completed = !e;
                                                  done.set_value(e ? std::nullopt : v);
                                              }));
                    // Random sleep, so the cancellation sometimes lands before, and sometimes
                    // after, an item reaches the receive.
                    co_await sleep_for(std::chrono::microseconds(rng() % 300));
                    cancel.emit(boost::asio::cancellation_type::terminal);
                    // The receive ends on this strand; wait for it without blocking the strand.
                    auto fut = done.get_future();
                    while (fut.wait_for(0s) != std::future_status::ready) co_await sleep_for(50us);
                    auto v = fut.get();
                    // Only a receive that completed counts. A cancelled one must not have taken an
                    // item, or that item would be missing below.
                    if (completed) {
                        if (v) got = v;
                        closed = !v;
                    }
                    break;
                }
            }
            if (got) out.push_back(*got);
            // closed is set only by a completed receive reporting an empty result, so the loop
            // cannot stop before the drain.
            if (closed) break;
        }
        co_return out;
    }(rx));
    producer.join();
    // Exact size and exact order together rule out both lost and duplicated items.
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(received[i], i);
}

// Producer coroutines and threads on one small channel, consumer coroutine; a second stage passes
// every item through another channel to a plain thread. Checks per-producer order and totals.
TEST_F(ChannelAsyncTest, ManyProducersAcrossThreadsAndTasks) {
    // Producer ids 0 to 3 are coroutine tasks and ids 4 to 6 are threads. All 7×1500 items go
    // through two capacity-2 channels.
    constexpr int kTasks = 4;
    constexpr int kThreads = 3;
    constexpr int kPer = 1500;
    auto [tx, rx] = make_channel<std::pair<int, int>>(2);
    auto [relay_tx, relay_rx] = make_channel<std::pair<int, int>>(2);
    for (int p = 0; p < kTasks; ++p) {
        // Each task takes its Sender by value, so it holds its own clone until its frame ends.
        runtime_.spawn([](Sender<std::pair<int, int>> t, int id) -> awaitable<void> {
            for (int i = 0; i < kPer; ++i) {
                if (co_await t.send({id, i}) != SendStatus::sent) throw std::runtime_error("send failed");
            }
        }(tx, p));
    }
    std::vector<std::thread> threads;
    for (int p = kTasks; p < kTasks + kThreads; ++p) {
        threads.emplace_back([t = tx, p]() mutable {
            for (int i = 0; i < kPer; ++i) ASSERT_EQ(t.blocking_send(std::pair{p, i}), SendStatus::sent);
        });
    }
    // Without dropping this clone, rx would never close, the relay would never end, and relay_rx
    // would never see closed.
    tx.reset();
    // The relay owns rx and relay_tx. When rx closes, the loop ends and the frame releases
    // relay_tx, which closes relay_rx for the loop below.
    runtime_.spawn([](Receiver<std::pair<int, int>> r, Sender<std::pair<int, int>> out) -> awaitable<void> {
        while (auto item = co_await r.recv()) {
            // Stops relaying if the far receiver is gone.
            if (co_await out.send(*item) != SendStatus::sent) co_return;
        }
    }(std::move(rx), std::move(relay_tx)));

    std::vector<int> next(kTasks + kThreads, 0);
    int total = 0;
    for (;;) {
        // A bounded wait: a stalled pipeline fails at the ASSERT below instead of hanging.
        auto res = relay_rx.blocking_recv_until(std::chrono::steady_clock::now() + kHang);
        ASSERT_NE(res.status, RecvStatus::timeout);
        // closed arrives only after the relay has forwarded everything and dropped its sender.
        if (res.status == RecvStatus::closed) break;
        auto [p, i] = *res.item;
        ASSERT_EQ(i, next[p]);
        ++next[p];
        ++total;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(total, (kTasks + kThreads) * kPer);
}

// Senders of a full channel waiting in coroutines while the receiver closes, and again while
// their own waits are cancelled: none may hang, none may report a send that did not happen.
TEST_F(ChannelAsyncTest, WaitingSendersEndOnCloseAndOnCancellation) {
    // The channel is full from the start, so all eight waiters must wait. Odd n send plainly, even
    // n send under a 5ms time-out.
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.try_send(0), SendStatus::sent);
    std::atomic<int> closed{0};
    std::atomic<int> timed_out{0};
    constexpr int kWaiters = 8;
    for (int i = 0; i < kWaiters; ++i) {
        runtime_.spawn(
            [](Sender<int> t, int n, std::atomic<int>& c, std::atomic<int>& to) -> awaitable<void> {
                if (n % 2) {
                    if (co_await t.send(n) == SendStatus::closed) ++c;
                } else {
                    // An empty result from with_timeout means the 5ms ran out and the send was
                    // abandoned.
                    if (!co_await with_timeout(t.send(n), 5ms)) ++to;
                }
            }(tx, i, closed, timed_out));
    }
    std::this_thread::sleep_for(50ms);
    // No room appears during the first 50ms, so all four time-limited waiters (n = 0, 2, 4, 6)
    // give up.
    EXPECT_EQ(timed_out.load(), kWaiters / 2);
    // Taking the one item makes room for exactly one of the four plain waiters, and the other
    // three keep waiting.
    EXPECT_EQ(rx.try_recv().status, RecvStatus::item);  // room for one odd waiter
    std::this_thread::sleep_for(20ms);
    // Closing must release the three remaining waiters with closed. That is kWaiters / 2 - 1 = 3.
    rx.close();
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    // Polls until every spawned task has ended, bounded by kHang.
    while (runtime_.task_count() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(runtime_.task_count(), 0u);
    EXPECT_EQ(closed.load(), kWaiters / 2 - 1);
}

// ---------------------------------------------------------------------------------------------
// One-shot channels.

TEST(OneshotTest, FiredDroppedOrUnheard) {
    {
        // A successful send uses the sender up, so it tests false. After its single item, the
        // receiver reports closed.
        auto [tx, rx] = make_oneshot<int>();
        EXPECT_TRUE(tx.send(4));
        EXPECT_FALSE(tx);  // used up
        EXPECT_EQ(*rx.try_recv().item, 4);
        EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
    }
    {
        // Unit is the payload when only the signal matters.
        auto [tx, rx] = make_oneshot<Unit>();
        EXPECT_FALSE(rx.ready());
        // Replacing the sender drops the original without firing it, which makes the receiver
        // ready with closed.
        tx = OneshotSender<Unit>();  // dropped without firing
        EXPECT_TRUE(rx.ready());
        EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
    }
    {
        // Closing the receiver makes is_closed true for the sender, and a later send returns
        // false.
        auto [tx, rx] = make_oneshot<Unit>();
        rx.close();
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(Unit{}));
    }
}

}  // namespace
}  // namespace nimbrolan::rt

/*
 * Tests the coroutine Runtime and the helpers built on it: selection across receivers with
 * first_ready and first_ready_from, timed receives, run_blocking, with_timeout, AsyncMutex,
 * cancellation through run_on, and shutdown. Most tests run one coroutine through block_on on the
 * fixture's Runtime and check its result on the test thread. Spawned tasks report back through
 * promises or atomics, or by the runtime's task_count dropping to zero. The selection helpers
 * return the index of a ready source and take nothing, so callers such as the load test call
 * try_recv on the winner themselves.
 */
#include "common/runtime/runtime.h"
#include "common/runtime/async_mutex.h"
#include "common/runtime/channel.h"
#include "common/runtime/oneshot.h"
#include "common/runtime/select.h"
#include "common/runtime/time.h"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nimbrolan::rt {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

// Bound for waits that must end; reaching it means a test failure rather than a hang.
constexpr auto kHang = 10s;

class RuntimeTest : public ::testing::Test {
  protected:
    Runtime runtime_{2, 2};
};

// ---------------------------------------------------------------------------------------------
// first_ready

TEST_F(RuntimeTest, FirstReadyPicksTheFirstReadySourceFromTheStart) {
    // Which of the three receivers hold an item, where the scan starts, and the index it must
    // return.
    struct Case {
        std::array<bool, 3> has_item;
        std::size_t start;
        std::size_t expected;
    };
    // The scan goes forward from start and wraps around. For example, with {true,false,true} from
    // 1, index 1 is idle and 2 is ready, so it returns 2. With {true,false,false} from 2, it wraps
    // to 0. Start 5, past the last index, still finds the only ready source, 2.
    const Case cases[] = {
        {{true, false, false}, 0, 0}, {{true, false, false}, 1, 0}, {{true, false, false}, 2, 0},
        {{false, true, true}, 0, 1},  {{false, true, true}, 1, 1},  {{false, true, true}, 2, 2},
        {{true, true, true}, 1, 1},   {{true, true, true}, 2, 2},   {{true, false, true}, 1, 2},
        {{true, false, true}, 2, 2},  {{true, false, true}, 0, 0},  {{false, false, true}, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start));
        // Three sources of different types, as the host's loop has.
        auto [a_tx, a_rx] = make_channel<std::string>(1);
        auto [b_tx, b_rx] = make_channel<int>(1);
        auto [c_tx, c_rx] = make_channel<Unit>(1);
        if (c.has_item[0]) a_tx.try_send(std::string("a"));
        if (c.has_item[1]) b_tx.try_send(1);
        if (c.has_item[2]) c_tx.try_send(Unit{});
        // The receivers differ in element type, and block_on runs the returned awaitable to
        // completion.
        const std::size_t got = runtime_.block_on(first_ready_from(c.start, &a_rx, &b_rx, &c_rx));
        EXPECT_EQ(got, c.expected);
        // Nothing was consumed.
        EXPECT_EQ(a_rx.ready(), c.has_item[0]);
        EXPECT_EQ(b_rx.ready(), c.has_item[1]);
        EXPECT_EQ(c_rx.ready(), c.has_item[2]);
    }
}

TEST_F(RuntimeTest, FirstReadyWaitsForTheSourceThatBecomesReady) {
    struct Case {
        std::string name;
        // Index of the source the trigger thread acts on, after a 20ms delay.
        int which;        // source made ready
        bool close_only;  // by dropping its last sender instead of sending
    };
    const Case cases[] = {{"item on first", 0, false},
                          {"item on last", 2, false},
                          {"sender gone on middle", 1, true},
                          {"sender gone on last", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [a_tx, a_rx] = make_channel<int>(1);
        auto [b_tx, b_rx] = make_channel<std::string>(1);
        auto [c_tx, c_rx] = make_channel<Unit>(1);
        // The 20ms delay makes first_ready suspend and be woken, rather than find a source ready
        // on its first scan.
        std::thread trigger([&, which = c.which, close_only = c.close_only] {
            std::this_thread::sleep_for(20ms);
            // void(...) discards try_send's status so both arms of ?: have type void.
            if (which == 0) close_only ? a_tx.reset() : void(a_tx.try_send(1));
            if (which == 1) close_only ? b_tx.reset() : void(b_tx.try_send(std::string("b")));
            if (which == 2) close_only ? c_tx.reset() : void(c_tx.try_send(Unit{}));
        });
        const std::size_t got = runtime_.block_on(first_ready(&a_rx, &b_rx, &c_rx));
        trigger.join();
        // A source whose last sender is gone counts as ready, just like one that holds an item.
        EXPECT_EQ(got, static_cast<std::size_t>(c.which));
    }
}

TEST_F(RuntimeTest, FirstReadyTreatsAbsentSourcesAsNeverReady) {
    auto [a_tx, a_rx] = make_channel<int>(1);
    // A null pointer stands for an absent source, whose element type still has to be given.
    Receiver<std::string>* absent = nullptr;
    auto [c_tx, c_rx] = make_channel<Unit>(1);
    c_tx.try_send(Unit{});
    for (std::size_t start = 0; start < 3; ++start) {
        // Only c is ready, so every start position gives 2, and the null source is skipped rather
        // than dereferenced.
        EXPECT_EQ(runtime_.block_on(first_ready_from(start, &a_rx, absent, &c_rx)), 2u);
    }
    // Emptying c makes the next wait suspend until a gets its item.
    c_rx.try_recv();
    // Only an absent source and an idle one: the wait holds until the idle one gets an item.
    std::thread later([&a_tx = a_tx] {
        std::this_thread::sleep_for(20ms);
        a_tx.try_send(3);
    });
    EXPECT_EQ(runtime_.block_on(first_ready(&a_rx, absent, &c_rx)), 0u);
    later.join();
}

// A wait inside first_ready or recv_until completes on the runtime's own threads: the process starts
// no thread of its own for it (asio's system pool, 2 threads per core, is what an executor-less
// completion would start).
TEST_F(RuntimeTest, SelectAndTimedReceivesStartNoThreadsOfTheirOwn) {
    // Each entry in /proc/self/task is one thread of the process, so the count shows whether a
    // thread was started.
    const auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator{});
    };
    auto [a_tx, a_rx] = make_channel<int>(1);
    auto [b_tx, b_rx] = make_channel<int>(1);
    const auto before = threads();
    std::thread later([&b_tx = b_tx] {
        std::this_thread::sleep_for(20ms);
        b_tx.try_send(1);
    });
    EXPECT_EQ(runtime_.block_on(first_ready(&a_rx, &b_rx)), 1u);
    later.join();
    std::thread again([&a_tx = a_tx] {
        std::this_thread::sleep_for(20ms);
        a_tx.try_send(2);
    });
    const auto received = runtime_.block_on(a_rx.recv_for(kHang));
    again.join();
    EXPECT_EQ(received.status, RecvStatus::item);
    // Equal counts before and after both waits: neither one started a thread.
    EXPECT_EQ(threads(), before);
}

TEST_F(RuntimeTest, FirstReadyIsFairWhenEverySourceIsReady) {
    auto [a_tx, a_rx] = make_channel<int>(1);
    auto [b_tx, b_rx] = make_channel<int>(1);
    auto [c_tx, c_rx] = make_channel<int>(1);
    a_tx.try_send(1);
    b_tx.try_send(2);
    c_tx.try_send(3);
    // No item is ever taken, so all three sources stay ready for every round, and only the
    // rotation spreads the picks.
    constexpr int kRounds = 3000;
    auto counts = runtime_.block_on(
        [](Receiver<int>& a, Receiver<int>& b, Receiver<int>& c) -> awaitable<std::array<int, 3>> {
            std::array<int, 3> n{};
            // The returned index selects the counter to bump.
            for (int i = 0; i < kRounds; ++i) ++n[co_await first_ready(&a, &b, &c)];
            co_return n;
        }(a_rx, b_rx, c_rx));
    // Each about 1000; a fixed order would give 3000/0/0. Bounds are many deviations wide.
    for (int n : counts) {
        EXPECT_GT(n, 800);
        EXPECT_LT(n, 1200);
    }
}

// The host's loop takes one item per wake-up from whichever source won; under a flood on one
// source, the others still get through, and with cancellation by time-outs in between nothing is
// lost or duplicated.
TEST_F(RuntimeTest, SelectLoopUnderLoadLosesNothing) {
    // One source floods 4000 items while the other gets 50 commands paced 200us apart, both
    // through capacity-8 channels.
    constexpr int kFlood = 4000;
    constexpr int kCommands = 50;
    auto [flood_tx, flood_rx] = make_channel<int>(8);
    auto [cmd_tx, cmd_rx] = make_channel<int>(8);
    std::thread flooder([tx = std::move(flood_tx)]() mutable {
        for (int i = 0; i < kFlood; ++i) ASSERT_EQ(tx.blocking_send(i), SendStatus::sent);
    });
    std::thread commander([tx = std::move(cmd_tx)]() mutable {
        for (int i = 0; i < kCommands; ++i) {
            std::this_thread::sleep_for(200us);
            ASSERT_EQ(tx.blocking_send(i), SendStatus::sent);
        }
    });
    // flood and commands record arrival order, to check order and completeness for each source.
    struct Seen {
        std::vector<int> flood;
        std::vector<int> commands;
        int commands_before_flood_done = 0;
    };
    auto seen = runtime_.block_on([](Receiver<int>& f, Receiver<int>& c) -> awaitable<Seen> {
        Seen s;
        bool f_open = true;
        bool c_open = true;
        // Closed sources are passed as null, so the loop keeps running until both have reported
        // closed.
        while (f_open || c_open) {
            auto ready =
                co_await with_timeout(first_ready(f_open ? &f : nullptr, c_open ? &c : nullptr), 100us);
            if (!ready) continue;  // abandoned wait: must not have eaten anything
            // Index 0 is the flood receiver; any other index is the command receiver.
            Receiver<int>& r = *ready == 0 ? f : c;
            auto item = r.try_recv();
            // A source reported ready must hold an item or be closed. Empty would mean first_ready
            // named a source with nothing in it.
            EXPECT_NE(item.status, RecvStatus::empty);
            if (item.status == RecvStatus::closed) {
                (*ready == 0 ? f_open : c_open) = false;
                continue;
            }
            if (*ready == 0) {
                s.flood.push_back(*item.item);
            } else {
                s.commands.push_back(*item.item);
                if (f_open) ++s.commands_before_flood_done;
            }
        }
        co_return s;
    }(flood_rx, cmd_rx));
    flooder.join();
    commander.join();
    // Exact counts and in-order values for both sources mean nothing was lost or duplicated across
    // the abandoned waits.
    ASSERT_EQ(seen.flood.size(), static_cast<std::size_t>(kFlood));
    for (int i = 0; i < kFlood; ++i) ASSERT_EQ(seen.flood[i], i);
    ASSERT_EQ(seen.commands.size(), static_cast<std::size_t>(kCommands));
    for (int i = 0; i < kCommands; ++i) ASSERT_EQ(seen.commands[i], i);
}

// ---------------------------------------------------------------------------------------------
// Runtime, blocking pool, time-outs

TEST_F(RuntimeTest, RunBlockingRunsOffTheWorkersAndResumesOnTheCallersStrand) {
    struct Seen {
        // Starts true, so the check fails unless the function really ran and recorded that it was
        // off the workers.
        bool fn_on_worker = true;
        bool resumed_on_strand = false;
        std::thread::id fn_thread;
        int value = 0;
    };
    auto seen = runtime_.block_on([]() -> awaitable<Seen> {
        Seen s;
        auto ex = co_await boost::asio::this_coro::executor;
        s.value = co_await run_blocking([&s] {
            // The test expects Runtime::current() to be null on the thread that runs the blocking
            // function.
            s.fn_on_worker = Runtime::current() != nullptr;
            s.fn_thread = std::this_thread::get_id();
            return 42;
        });
        // target() yields null unless the coroutine's executor is a strand over io_context.
        auto* strand = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
        s.resumed_on_strand = strand != nullptr && strand->running_in_this_thread();
        co_return s;
    }());
    EXPECT_EQ(seen.value, 42);
    EXPECT_FALSE(seen.fn_on_worker);
    EXPECT_NE(seen.fn_thread, std::this_thread::get_id());
    EXPECT_TRUE(seen.resumed_on_strand);
}

// NoDefault has no default constructor, so run_blocking must carry the result without a
// default-constructed placeholder.
TEST_F(RuntimeTest, RunBlockingCarriesResultsWithoutDefaultConstructionAndExceptions) {
    struct NoDefault {
        explicit NoDefault(int v) : value(v) {}
        int value;
    };
    auto v = runtime_.block_on([]() -> awaitable<int> {
        auto r = co_await run_blocking([] { return NoDefault(7); });
        co_await run_blocking([] {});  // void works too
        co_return r.value;
    }());
    EXPECT_EQ(v, 7);
    // An exception thrown inside the blocking function comes out of the co_await and then out of
    // block_on.
    EXPECT_THROW(runtime_.block_on([]() -> awaitable<int> {
        co_return co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    }()),
                 std::runtime_error);
}

// The first task blocks its worker thread outright. The second task can only release it by running
// on another worker.
TEST_F(RuntimeTest, AWorkerBlockedByDesignDoesNotStallOtherTasks) {
    std::promise<void> release;
    auto released = release.get_future();
    std::promise<void> blocked_done;
    runtime_.spawn([&]() -> awaitable<void> {
        released.wait();  // blocks one worker until the other task has run
        blocked_done.set_value();
        co_return;
    });
    runtime_.spawn([&]() -> awaitable<void> {
        co_await sleep_for(5ms);
        release.set_value();
    });
    EXPECT_EQ(blocked_done.get_future().wait_for(kHang), std::future_status::ready);
}

// The three results are a value within the limit, a time-out that destroys the abandoned task, and
// true for a void awaitable that finished.
TEST_F(RuntimeTest, WithTimeoutReturnsResultsTimesOutAndCancelsTheTask) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    struct Guard {
        std::shared_ptr<std::atomic<bool>> flag;
        // Sets the flag when the slow coroutine's frame is destroyed, which shows the timed-out
        // task was unwound.
        ~Guard() { flag->store(true); }
    };
    auto results =
        runtime_.block_on([](std::shared_ptr<std::atomic<bool>> flag) -> awaitable<std::array<bool, 3>> {
            auto quick = co_await with_timeout([]() -> awaitable<int> { co_return 5; }(), 1s);
            auto slow = co_await with_timeout(
                [](std::shared_ptr<std::atomic<bool>> f) -> awaitable<int> {
                    Guard g{std::move(f)};
                    co_await sleep_for(kHang);
                    co_return 6;
                }(flag),
                10ms);
            auto finished = co_await with_timeout(sleep_for(1ms), 1s);
            // quick is compared directly with 5; slow must be empty; finished is the bool result
            // for the void sleep.
            co_return std::array<bool, 3>{quick == 5, !slow.has_value(), finished};
        }(cancelled));
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_TRUE(results[2]);
    EXPECT_TRUE(cancelled->load());  // the abandoned task unwound
    // An exception from the inner task propagates through with_timeout instead of being reported
    // as a time-out.
    EXPECT_THROW(runtime_.block_on(with_timeout(
                     []() -> awaitable<int> {
                         throw std::logic_error("inner");
                         co_return 1;
                     }(),
                     1s)),
                 std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// AsyncMutex

TEST_F(RuntimeTest, AsyncMutexExcludesAcrossWaitsAndSurvivesCancelledWaiters) {
    // Eight tasks take the mutex 50 times each, hold it across a sleep, and sometimes give up
    // waiting.
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> entered{0};
    std::atomic<int> gave_up{0};
    constexpr int kTasks = 8;
    constexpr int kRounds = 50;
    for (int t = 0; t < kTasks; ++t) {
        runtime_.spawn([](AsyncMutex& m, std::atomic<int>& in, std::atomic<int>& over,
                          std::atomic<int>& count, std::atomic<int>& quit, int id) -> awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
                // Odd tasks, every fifth round, first try with a 50us limit. On success that guard
                // is released at the closing brace, and the task locks again below.
                if (id % 2 && i % 5 == 0) {
                    // A waiter that gives up must not leave the mutex taken.
                    auto guard = co_await with_timeout(m.lock(), 50us);
                    if (!guard) {
                        ++quit;
                        continue;
                    }
                }
                auto guard = co_await m.lock();
                // in counts current holders, so a value above 1 means two tasks were inside at
                // once.
                if (++in != 1) ++over;
                co_await sleep_for(20us);  // held across a wait
                --in;
                ++count;
            }
        }(mutex, inside, overlaps, entered, gave_up, t));
    }
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (runtime_.task_count() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(runtime_.task_count(), 0u);
    EXPECT_EQ(overlaps.load(), 0);
    // Each round ends in exactly one of gave_up or entered, so together they must make 8×50 = 400.
    EXPECT_EQ(entered.load() + gave_up.load(), kTasks * kRounds);
    // The mutex is free at the end, so cancelled waiters did not leave it taken.
    EXPECT_TRUE(mutex.try_lock());  // free again at the end
}

// ---------------------------------------------------------------------------------------------
// run_on

// Cancels a caller on its own strand that awaits run_on(other strand, task), and waits until the
// emission has run there.
void cancel_on(Executor strand, boost::asio::cancellation_signal& cancel) {
    std::promise<void> emitted;
    // The emission runs on the caller's strand, and the test thread blocks until it has happened.
    boost::asio::post(strand, [&] {
        cancel.emit(boost::asio::cancellation_type::terminal);
        emitted.set_value();
    });
    ASSERT_EQ(emitted.get_future().wait_for(kHang), std::future_status::ready);
}

// The caller on its own strand awaits a kHang sleep on another strand. Cancelling the caller must
// abort that sleep, and the caller then sees operation_aborted.
TEST_F(RuntimeTest, RunOnPassesTheCallersCancellationToTheTask) {
    auto caller_strand = runtime_.make_strand();
    auto other = runtime_.make_strand();
    boost::asio::cancellation_signal cancel;
    std::promise<std::string> outcome;
    auto caller = [&]() -> awaitable<void> {
        try {
            co_await run_on(other, sleep_for(kHang));
            outcome.set_value("finished");
        } catch (const boost::system::system_error& e) {
            outcome.set_value(e.code() == boost::asio::error::operation_aborted ? "aborted" : e.what());
        }
    };
    // Binds the signal's slot to the caller's co_spawn. The completion handler ignores the result.
    boost::asio::co_spawn(caller_strand, caller(),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    std::this_thread::sleep_for(20ms);  // the task waits on its timer
    cancel_on(caller_strand, cancel);
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(result.get(), "aborted");
    runtime_.shutdown();  // before `cancel` goes
}

TEST_F(RuntimeTest, RunOnSurvivesACancellationThatArrivesAfterTheTaskEnded) {
    // The task's strand is busy with the task when the caller is cancelled, so the cancellation
    // gets there only after the task has ended and the caller has moved on. It must find nothing
    // of the finished wait freed (a plain co_spawn's forwarder is, and reading it crashed).
    std::list<boost::asio::cancellation_signal> signals;  // each outlives its caller's unwinding
    for (int round = 0; round < 20; ++round) {
        auto caller_strand = runtime_.make_strand();
        auto other = runtime_.make_strand();
        auto& cancel = signals.emplace_back();
        std::promise<void> task_running;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> caller_done;
        // Posts to itself first, then blocks the task's strand until released, so the cancellation
        // arrives while the strand is busy.
        auto task = [&task_running, released]() -> awaitable<int> {
            // Off the caller's stack first: a start run inline there would hold the caller's strand.
            const auto executor = co_await boost::asio::this_coro::executor;
            co_await boost::asio::post(executor, use_awaitable);
            task_running.set_value();
            released.wait();  // holds the task's strand
            co_return 7;
        };
        auto caller = [&]() -> awaitable<void> {
            const int value = co_await run_on(other, task());
            EXPECT_EQ(value, 7);
            caller_done.set_value();
        };
        boost::asio::co_spawn(caller_strand, caller(),
                              boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
        // The order matters: the task is running, then the cancellation is emitted, then the task
        // is released to finish.
        ASSERT_EQ(task_running.get_future().wait_for(kHang), std::future_status::ready);
        cancel_on(caller_strand, cancel);
        release.set_value();
        // The task ran to completion, so the caller still gets 7 despite the earlier cancellation.
        ASSERT_EQ(caller_done.get_future().wait_for(kHang), std::future_status::ready);
        // Whatever the cancellation queued on the task's strand runs before this.
        std::promise<void> drained;
        // Posted after whatever the cancellation queued on that strand, so the wait covers it.
        boost::asio::post(other, [&] { drained.set_value(); });
        ASSERT_EQ(drained.get_future().wait_for(kHang), std::future_status::ready);
    }
    runtime_.shutdown();
}

// The runtime has its own scope. Shutdown must cancel the two waiting tasks and let the blocking
// job run to its end.
TEST(RuntimeShutdownTest, ShutdownCancelsWaitingTasksAndWaitsForBlockingWork) {
    auto unwound = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> blocking_finished{false};
    // The channel is made outside the scope, so tx outlives the runtime and the receive never ends
    // on its own.
    auto [tx, rx] = make_channel<int>(1);
    {
        Runtime runtime(2, 1);
        struct Guard {
            std::shared_ptr<std::atomic<int>> n;
            ~Guard() { ++*n; }
        };
        // Waiting forever on a channel whose sender outlives the runtime.
        runtime.spawn([](Receiver<int> r, std::shared_ptr<std::atomic<int>> n) -> awaitable<void> {
            Guard g{std::move(n)};
            co_await r.recv();
        }(std::move(rx), unwound));
        // Waiting on a timer.
        runtime.spawn([](std::shared_ptr<std::atomic<int>> n) -> awaitable<void> {
            Guard g{std::move(n)};
            co_await sleep_for(kHang);
        }(unwound));
        // Waiting on blocking work that takes a while.
        runtime.spawn([](std::atomic<bool>& done) -> awaitable<void> {
            co_await run_blocking([&done] {
                std::this_thread::sleep_for(50ms);
                done = true;
            });
        }(blocking_finished));
        std::this_thread::sleep_for(10ms);
        // After 10ms all three tasks are still waiting.
        EXPECT_EQ(runtime.task_count(), 3u);
        runtime.shutdown();
        // No task remains once shutdown has returned.
        EXPECT_EQ(runtime.task_count(), 0u);
    }
    // Both guarded frames were destroyed, which shows the receive and the timer wait were unwound
    // rather than left suspended.
    EXPECT_EQ(unwound->load(), 2);
    // Set only after the 50ms sleep, so the blocking job ran to its end before the runtime's scope
    // was left.
    EXPECT_TRUE(blocking_finished.load());
    EXPECT_TRUE(tx.is_closed());  // the cancelled task dropped its receiver
}

}  // namespace
}  // namespace nimbrolan::rt

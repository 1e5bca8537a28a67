#include "agent/control/control_channel.h"

#include <exception>
#include <span>
#include <utility>
#include <variant>

#include "agent/protocol/control.h"
#include "common/log.h"
#include "common/runtime/runtime.h"

namespace nimbrolan::control {
namespace {

boost::asio::awaitable<void> request_input_block(const std::shared_ptr<ControlState>& state) {
    if (!state->allow_block_input) {
        LOG_WARN(LOG_TARGET, "controller requested input blocking, but the device did not allow it");
        co_return;
    }
    {
        std::lock_guard lock(state->blocker_mutex);
        if (state->blocker) co_return;  // running or stopped: nothing changes until a release
    }
    std::optional<input::InputBlocker> started;
    // Named, not a temporary in the co_await expression: g++ 12 destroys those twice.
    auto start = [start_block = state->start_block] { return start_block(); };
    try {
        started = co_await rt::run_blocking(std::move(start));
    } catch (const std::exception&) {
        co_return;  // the blocking task itself failed
    }
    std::lock_guard lock(state->blocker_mutex);
    // Another channel of the same session may have stored a blocker meanwhile: the newer one wins.
    if (state->blocker) input::stop_input_block(*state->blocker);
    state->blocker = std::move(started);
}

}  // namespace

std::shared_ptr<ControlState> make_control_state(input::InputSender input_tx, bool allow_block_input,
                                                 std::function<input::InputBlocker()> start_block) {
    auto state = std::make_shared<ControlState>();
    state->input_tx = std::move(input_tx);
    state->allow_block_input = allow_block_input;
    state->start_block = std::move(start_block);
    return state;
}

boost::asio::awaitable<void> handle_control_channel(std::shared_ptr<ControlState> state,
                                                    std::optional<std::string> label,
                                                    rt::Receiver<std::vector<std::uint8_t>> messages,
                                                    std::function<void(std::size_t)> taken) {
    if (!label || *label != CONTROL_CHANNEL_LABEL) co_return;
    for (;;) {
        std::optional<std::vector<std::uint8_t>> bytes = co_await messages.recv();
        if (!bytes) {
            co_await release_input_block(state);
            co_return;
        }
        if (taken) taken(bytes->size());
        auto message = protocol::deserialize_control(std::span<const std::uint8_t>(*bytes));
        if (!message) continue;  // refused messages are dropped without a word
        if (const auto* block = std::get_if<protocol::BlockLocalInput>(&*message)) {
            if (block->blocked) {
                co_await request_input_block(state);
            } else {
                co_await release_input_block(state);
            }
            continue;
        }
        std::lock_guard lock(state->input_mutex);
        input::queue_input_event(state->input_tx, std::move(*message));
    }
}

boost::asio::awaitable<void> release_input_block(std::shared_ptr<ControlState> state) {
    std::optional<input::InputBlocker> taken;
    {
        std::lock_guard lock(state->blocker_mutex);
        taken.swap(state->blocker);
    }
    if (!taken) co_return;
    // Shared, so that a blocking task that never runs still stops the block when it is dropped.
    auto blocker = std::make_shared<input::InputBlocker>(std::move(*taken));
    auto stop = [blocker] { input::stop_input_block(*blocker); };
    try {
        co_await rt::run_blocking(std::move(stop));
    } catch (const std::exception&) {
    }
}

boost::asio::awaitable<void> end_remote_input(std::shared_ptr<ControlState> state) {
    {
        std::lock_guard lock(state->input_mutex);
        state->input_tx.reset();
    }
    co_await release_input_block(std::move(state));
}

}  // namespace nimbrolan::control

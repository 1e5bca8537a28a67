// A one-shot channel: one value, sent at most once, without waiting. The receiving side is an
// ordinary Receiver of capacity 1, so it completes with the value or, once the sender was dropped
// without sending, with "sender gone".
#pragma once

#include "common/runtime/channel.h"

namespace nimbrolan::rt {

template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    explicit OneshotSender(Sender<T> sender) : sender_(std::move(sender)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;

    // Sends the value and gives up the sender; false when the receiver is gone or it was used.
    bool send(T value) {
        const bool sent = sender_.try_send(std::move(value)) == SendStatus::sent;
        sender_.reset();
        return sent;
    }
    bool is_closed() const { return sender_.is_closed(); }
    explicit operator bool() const { return static_cast<bool>(sender_); }

  private:
    Sender<T> sender_;
};

template <class T>
struct OneshotPair {
    OneshotSender<T> sender;
    Receiver<T> receiver;
};

template <class T>
OneshotPair<T> make_oneshot() {
    auto [tx, rx] = make_channel<T>(1);
    return {OneshotSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace nimbrolan::rt

// A data channel the peer opened: its label, a stream of events that ends exactly once, and sends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace nimbrolan::rtc {

struct DataChannelMessage {
    std::vector<std::uint8_t> data;
    bool binary = false;  // false: sent as text
};
// The channel is over: closed by either side, by the connection's close or failure. Nothing follows.
struct DataChannelEnd {};

using DataChannelEvent = std::variant<DataChannelMessage, DataChannelEnd>;

class DataChannel {
  public:
    using EventCallback = std::function<void(DataChannelEvent)>;

    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    const std::string& label() const;

    // Events arrive in order on the connection's event thread. Events that came before the callback
    // was set are kept and handed to it first. Setting it again replaces it.
    void on_event(EventCallback callback);

    Status send_text(std::string_view text);
    Status send_binary(std::span<const std::uint8_t> data);
    void close();

    struct Impl;
    explicit DataChannel(std::shared_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace nimbrolan::rtc

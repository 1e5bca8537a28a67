// The host's signalling connection as the host loop sees it: the frames the WebSocket client's reader
// delivers, text sends that complete once written out, and a close frame without a status code.
// Destroying the connection ends it without any closing handshake.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/signaling/websocket.h"
#include "common/error.h"
#include "common/runtime/channel.h"

namespace nimbrolan::host {

using Frame = signaling::WsEvent;

class SignalingConnection {
  public:
    explicit SignalingConnection(std::unique_ptr<signaling::WebSocketClient> client)
        : client_(std::move(client)) {}

    // Every frame, in order; the channel closes after closed, ended or failed.
    rt::Receiver<Frame>& frames() { return client_->incoming(); }
    // One text frame, written out; the error is the client's.
    boost::asio::awaitable<Status> send_text(std::string text) {
        co_return co_await client_->send_text(std::move(text));
    }
    // A close frame without a status code; bounded in time, failures ignored.
    boost::asio::awaitable<void> close() { co_await client_->close(); }

  private:
    std::unique_ptr<signaling::WebSocketClient> client_;
};

// Connects to a ws or wss address (the server's certificate checked against the system's trust
// store and the host name). The error is the client's own, without context.
boost::asio::awaitable<Result<std::unique_ptr<SignalingConnection>>> connect_signaling(std::string address);

}  // namespace nimbrolan::host

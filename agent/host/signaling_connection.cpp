#include "agent/host/signaling_connection.h"

namespace nimbrolan::host {

namespace {
// The close waits for the server's close frame; past this the connection is simply cut.
constexpr std::chrono::seconds kCloseTimeout{5};
// A send the server does not take within this fails and cuts the connection. Together with the close
// time-out it bounds how long a stop can take, whatever the server does.
constexpr std::chrono::seconds kSendTimeout{5};
}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<SignalingConnection>>> connect_signaling(std::string address) {
    signaling::WsOptions options;
    options.close_timeout = kCloseTimeout;
    options.send_timeout = kSendTimeout;
    auto client = co_await signaling::WebSocketClient::connect(std::move(address), std::move(options));
    if (!client) co_return std::move(client).error();
    co_return std::make_unique<SignalingConnection>(std::move(*client));
}

}  // namespace nimbrolan::host

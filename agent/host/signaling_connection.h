// The host's signalling connection as the host loop sees it: a stream of frames read by one reader
// task, text sends that complete once written and flushed, a close frame without a status code, and a
// drop without any closing handshake.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/runtime/channel.h"

namespace nimbrolan::host {

struct Frame {
    enum class Kind { Text, Binary, Ping, Pong, Close, End, TransportError };
    Kind kind = Kind::Text;
    std::string text;            // the text of a Text frame
    std::optional<Error> error;  // the client's error for TransportError
};

class SignalingConnection {
  public:
    virtual ~SignalingConnection() = default;
    // Every frame, in order; the channel closes after Close, End or TransportError.
    virtual rt::Receiver<Frame>& frames() = 0;
    // One text frame, written and flushed; the error is the client's.
    virtual boost::asio::awaitable<Status> send_text(std::string text) = 0;
    // A close frame without a status code, flushed; bounded in time, failures ignored.
    virtual boost::asio::awaitable<void> close() = 0;
    // Ends the connection without a closing handshake.
    virtual void drop() = 0;
};

// Connects to a ws or wss address. The error is the client's own, without context.
boost::asio::awaitable<Result<std::unique_ptr<SignalingConnection>>> connect_signaling(std::string address);

}  // namespace nimbrolan::host

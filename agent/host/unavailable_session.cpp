/*
 * Supplies a SessionStarter whose every start_session fails with NO_SESSION_SUPPORT, while
 * warm_up, prepare_stream and release_prepared_stream keep the base class's do-nothing defaults.
 */
#include "agent/host/session.h"

namespace nimbrolan::host {

namespace {

class UnavailableSessions final : public SessionStarter {
  public:
    boost::asio::awaitable<Result<StartedSession>> start_session(std::string, std::string, SessionConfig,
                                                                 rt::Sender<protocol::Signal>) override {
        co_return Error(std::string(NO_SESSION_SUPPORT));
    }
};

}  // namespace

std::shared_ptr<SessionStarter> unavailable_sessions() {
    // The starter holds no state, so each call's fresh instance behaves identically.
    return std::make_shared<UnavailableSessions>();
}

}  // namespace nimbrolan::host

// The viewer's side of the key exchange and of the SDP binding, kept on the native side: the page
// holds only a handle, the messages to send and the tags.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "auth/pake.h"
#include "common/error.h"

namespace nimbrolan::desktop {

class ViewerAuth {
  public:
    struct Started {
        std::uint64_t handle;
        std::string message;  // base64 of the 33-byte start message
    };

    // The most handshakes kept. The page has one connection, so one handshake in use, and it ends each
    // handle when it closes that connection; a few more can be in flight while a viewer reconnects. What
    // goes beyond that is a page (or a server it obeys) that starts handshakes and never ends them: each
    // costs about 300 bytes, so 64 bound the whole at some 20 KB.
    static constexpr std::size_t MAX_HANDSHAKES = 64;

    // A new handshake under the next handle (0 first, never reused). When MAX_HANDSHAKES are kept, the
    // oldest is ended first, whatever its state.
    Started start(std::string_view device_id, std::string_view password);
    // The viewer's proof; "no handshake in progress" or "wrong_password". The entry is removed
    // whatever happens and put back only as authenticated after a success.
    Result<std::string> finish(std::uint64_t handle, std::string_view reply_message, std::string_view device_proof);
    // The offer's tag; "handshake not complete" or the binding's own error, which is "SDP has no DTLS
    // fingerprint" too for an offer whose fingerprint another reader could read otherwise
    // (auth::unambiguous_fingerprint). The entry stays.
    Result<std::string> sign_offer(std::uint64_t handle, std::string_view sdp);
    // "handshake not complete" or the binding's own error; an answer whose tag verifies but whose
    // fingerprint another reader could read otherwise (auth::unambiguous_fingerprint) is "DTLS
    // fingerprint is not authenticated". The entry stays.
    Status verify_answer(std::uint64_t handle, std::string_view sdp, std::string_view tag);
    // Forgets the handle whatever its state; an unknown handle is no error.
    void end(std::uint64_t handle);
    // Forgets every handle (the page that held them has gone). Handles are still never reused.
    void forget_all();

    // For tests: how many handshakes are kept.
    std::size_t size();

  private:
    struct Pending {
        auth::ViewerHandshake state;
        auth::PakeMessage start_message;
    };
    struct Authenticated {
        auth::PurposeKeys keys;
    };
    using Handshake = std::variant<Pending, Authenticated>;

    std::mutex mutex_;
    std::map<std::uint64_t, Handshake> handshakes_;  // by handle, so the oldest first
    std::atomic<std::uint64_t> next_handle_{0};
};

inline constexpr std::string_view NO_HANDSHAKE_IN_PROGRESS = "no handshake in progress";
inline constexpr std::string_view WRONG_PASSWORD = "wrong_password";
inline constexpr std::string_view HANDSHAKE_NOT_COMPLETE = "handshake not complete";

}  // namespace nimbrolan::desktop

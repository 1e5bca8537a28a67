#include "desktop/core/viewer_auth.h"

#include "auth/base64.h"
#include "auth/sdp.h"

namespace nimbrolan::desktop {

ViewerAuth::Started ViewerAuth::start(std::string_view device_id, std::string_view password) {
    auto started = auth::start_handshake(device_id, password);
    std::string message = auth::base64_encode(started.message);
    const std::uint64_t handle = next_handle_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(mutex_);
        while (handshakes_.size() >= MAX_HANDSHAKES) handshakes_.erase(handshakes_.begin());
        handshakes_.insert_or_assign(handle, Pending{std::move(started.state), started.message});
    }
    return {handle, std::move(message)};
}

Result<std::string> ViewerAuth::finish(std::uint64_t handle, std::string_view reply_message,
                                       std::string_view device_proof) {
    std::lock_guard lock(mutex_);
    auto node = handshakes_.extract(handle);
    if (node.empty() || !std::holds_alternative<Pending>(node.mapped())) {
        return Error(std::string(NO_HANDSHAKE_IN_PROGRESS));
    }
    auto& pending = std::get<Pending>(node.mapped());
    auto finished = auth::finish_handshake(std::move(pending.state), pending.start_message, reply_message, device_proof);
    if (!finished.ok()) return Error(std::string(WRONG_PASSWORD));
    handshakes_.insert_or_assign(handle, Authenticated{finished->keys});
    return std::move(finished->viewer_proof);
}

Result<std::string> ViewerAuth::sign_offer(std::uint64_t handle, std::string_view sdp) {
    std::lock_guard lock(mutex_);
    const auto it = handshakes_.find(handle);
    if (it == handshakes_.end() || !std::holds_alternative<Authenticated>(it->second)) {
        return Error(std::string(HANDSHAKE_NOT_COMPLETE));
    }
    auto tag = auth::sign_offer(std::get<Authenticated>(it->second).keys, sdp);
    if (!tag) return tag;
    // A tag only over a fingerprint every reader of the offer finds: the host refuses any other offer.
    // The offer has a fingerprint here, so the answer says what makes it ambiguous.
    if (auto fingerprint = auth::unambiguous_fingerprint(sdp); !fingerprint) {
        return Error("SDP's DTLS fingerprint is ambiguous: " + fingerprint.error().message());
    }
    return tag;
}

Status ViewerAuth::verify_answer(std::uint64_t handle, std::string_view sdp, std::string_view tag) {
    std::lock_guard lock(mutex_);
    const auto it = handshakes_.find(handle);
    if (it == handshakes_.end() || !std::holds_alternative<Authenticated>(it->second)) {
        return Error(std::string(HANDSHAKE_NOT_COMPLETE));
    }
    NIMBROLAN_TRY_STATUS(auth::verify_answer(std::get<Authenticated>(it->second).keys, sdp, tag));
    // The tag covers the fingerprint our reader finds; the page's engine reads the answer again. When
    // another reader could find another fingerprint there, the tag authenticates nothing it will use.
    if (!auth::unambiguous_fingerprint(sdp)) return Error("DTLS fingerprint is not authenticated");
    return {};
}

void ViewerAuth::end(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    handshakes_.erase(handle);
}

void ViewerAuth::forget_all() {
    std::lock_guard lock(mutex_);
    handshakes_.clear();
}

std::size_t ViewerAuth::size() {
    std::lock_guard lock(mutex_);
    return handshakes_.size();
}

}  // namespace nimbrolan::desktop

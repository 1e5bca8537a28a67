#include "agent/rtc/media.h"

#include <algorithm>

#include "common/text.h"

namespace nimbrolan::rtc {
Status MediaEngine::register_codec(RtpCodecParameters codec, MediaKind kind) {
    if (kind == MediaKind::Audio)
        return Error("audio codec " + codec.capability.mime_type + " is not supported");
    if (!text::equals_ascii_nocase(codec.capability.mime_type, "video/H264")) {
        return Error("video codec " + codec.capability.mime_type + " is not supported");
    }
    if (codec.capability.clock_rate != 90000) return Error("H.264 needs a clock rate of 90000");
    if (codec.payload_type < 96 || codec.payload_type > 127)
        return Error("payload type out of the dynamic range");
    video_codecs_.push_back(std::move(codec));
    return {};
}

void MediaEngine::register_feedback(RtcpFeedback feedback, MediaKind kind) {
    auto& list = kind == MediaKind::Video ? video_feedback_ : audio_feedback_;
    if (std::find(list.begin(), list.end(), feedback) == list.end()) list.push_back(std::move(feedback));
}

Status MediaEngine::register_header_extension(std::string uri, MediaKind kind) {
    if (uri.empty()) return Error("empty RTP header extension URI");
    auto& list = kind == MediaKind::Video ? video_extensions_ : audio_extensions_;
    if (std::find(list.begin(), list.end(), uri) == list.end()) list.push_back(std::move(uri));
    return {};
}

bool MediaEngine::has_video_feedback(std::string_view type, std::string_view parameter) const {
    return std::any_of(video_feedback_.begin(), video_feedback_.end(),
                       [&](const RtcpFeedback& f) { return f.type == type && f.parameter == parameter; });
}

}  // namespace nimbrolan::rtc

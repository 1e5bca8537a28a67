/*
 * Wraps one OpenH264 encoder: create makes the native instance, and encode configures it lazily
 * for each picture size before turning an I420 picture into the concatenated NAL units of one
 * access unit. configure builds the full parameter set every time it runs. Its first successful
 * run initializes the encoder; later runs for a new size reapply the parameters and force an IDR
 * picture. EncoderStats accumulates encode times and hands back a report once per window, which
 * log_encoder_stats writes out.
 */
#include "agent/encoder/h264_encoder.h"

#include <algorithm>

#include <wels/codec_api.h>

#include "common/log.h"
#include "common/text.h"

namespace nimbrolan::encoder {
namespace {

Error native_failure(const char* call, int code) {
    return Error(std::string("OpenH264 ") + call + " failed with code " + std::to_string(code));
}

double milliseconds(std::chrono::nanoseconds value) {
    return std::chrono::duration<double, std::milli>(value).count();
}

std::string one_decimal(double value) {
    return text::fixed(value, 1);
}

}  // namespace

// The check does not depend on orientation: 1080x1920 passes (smaller side 1080, larger side
// 1920), while 4096x2160 fails because its larger side exceeds 3840.
Status check_resolution(std::size_t width, std::size_t height) {
    if (std::min(width, height) > 2160 || std::max(width, height) > 3840) {
        return Error(std::string(RESOLUTION_LIMIT_MESSAGE));
    }
    return {};
}

// At 30 fps this gives 60, so an IDR picture comes every two seconds of pictures.
std::uint32_t keyframe_period(std::uint32_t fps) {
    return 2 * fps;
}

Result<std::unique_ptr<H264Encoder>> H264Encoder::create(std::uint32_t bitrate_bps, std::uint32_t fps) {
    ISVCEncoder* encoder = nullptr;
    const int code = WelsCreateSVCEncoder(&encoder);
    // A zero code that still yields no instance is treated as a failure too.
    if (code != 0 || encoder == nullptr) return native_failure("WelsCreateSVCEncoder", code);
    return std::unique_ptr<H264Encoder>(new H264Encoder(encoder, bitrate_bps, fps));
}

H264Encoder::~H264Encoder() {
    // Uninitialize runs before the instance is destroyed, whether or not configure ever succeeded.
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
}

Status H264Encoder::configure(std::size_t width, std::size_t height) {
    NIMBROLAN_TRY_STATUS(check_resolution(width, height));
    SEncParamExt params{};
    if (const int code = encoder_->GetDefaultParams(&params); code != 0) {
        return native_failure("GetDefaultParams", code);
    }
    // The int casts of the sides stay in range because check_resolution has already bounded them
    // to 3840.
    const auto w = static_cast<int>(width);
    const auto h = static_cast<int>(height);
    const auto bitrate = static_cast<int>(bitrate_bps_);
    const auto rate = static_cast<float>(fps_);
    params.iUsageType = SCREEN_CONTENT_REAL_TIME;
    params.iPicWidth = w;
    params.iPicHeight = h;
    params.iTargetBitrate = bitrate;
    params.iRCMode = RC_BITRATE_MODE;
    params.fMaxFrameRate = rate;
    params.iTemporalLayerNum = 1;
    params.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = params.sSpatialLayers[0];
    layer.iVideoWidth = w;
    layer.iVideoHeight = h;
    layer.fFrameRate = rate;
    layer.iSpatialBitrate = bitrate;
    layer.iMaxSpatialBitrate = bitrate;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    params.iComplexityMode = MEDIUM_COMPLEXITY;
    params.uiIntraPeriod = keyframe_period(fps_);
    params.eSpsPpsIdStrategy = CONSTANT_ID;
    // Frame skip lets rate control drop a picture, which encode then returns as an empty access
    // unit.
    params.bEnableFrameSkip = true;
    params.iMaxQp = 51;
    params.iMinQp = 0;
    params.bEnableLongTermReference = false;
    params.iLtrMarkPeriod = 30;
    params.iMultipleThreadIdc = 0;
    params.iLoopFilterDisableIdc = 0;
    params.bEnableDenoise = false;
    // Neither works on screen content: the encoder turns both off, with a warning on standard error.
    params.bEnableBackgroundDetection = false;
    params.bEnableAdaptiveQuant = false;
    params.bEnableSceneChangeDetect = true;

    // configured_ is set only after every step succeeds. A failure leaves it empty, so the next
    // call takes this branch again, starting from InitializeExt.
    if (!configured_) {
        if (const int code = encoder_->InitializeExt(&params); code != 0)
            return native_failure("InitializeExt", code);
        int trace_level = WELS_LOG_QUIET;
        if (const int code = encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level); code != 0) {
            return native_failure("SetOption(ENCODER_OPTION_TRACE_LEVEL)", code);
        }
        // Declares the input format as I420, matching the three planes that encode passes in.
        int format = videoFormatI420;
        if (const int code = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); code != 0) {
            return native_failure("SetOption(ENCODER_OPTION_DATAFORMAT)", code);
        }
    } else {
        // Reapplies the whole parameter set to the already initialized instance instead of
        // creating a new one.
        if (const int code = encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params); code != 0) {
            return native_failure("SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT)", code);
        }
        encoder_->ForceIntraFrame(true);  // the first picture of the new size is an IDR picture
    }
    configured_ = std::make_pair(width, height);
    return {};
}

Status H264Encoder::prepare(std::size_t width, std::size_t height) {
    // A size equal to the last configured one is a no-op, so encode can call this cheaply on every
    // picture.
    if (configured_ && *configured_ == std::make_pair(width, height)) return {};
    return configure(width, height);
}

Result<std::vector<std::uint8_t>> H264Encoder::encode(const capture::VideoFrame& frame) {
    NIMBROLAN_TRY_STATUS(prepare(frame.width, frame.height));
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    // The strides assume tightly packed planes: the luma stride is the width, and each chroma
    // stride is half of it. For example, a width of 1920 gives strides 1920, 960 and 960. An odd
    // width rounds the chroma stride down.
    picture.iStride[0] = static_cast<int>(frame.width);
    picture.iStride[1] = static_cast<int>(frame.width / 2);
    picture.iStride[2] = static_cast<int>(frame.width / 2);
    picture.iStride[3] = 0;
    // OpenH264 only reads the planes.
    picture.pData[0] = const_cast<unsigned char*>(frame.y.data());
    picture.pData[1] = const_cast<unsigned char*>(frame.u.data());
    picture.pData[2] = const_cast<unsigned char*>(frame.v.data());
    picture.pData[3] = nullptr;
    picture.iPicWidth = static_cast<int>(frame.width);
    picture.iPicHeight = static_cast<int>(frame.height);
    picture.uiTimeStamp = 0;

    SFrameBSInfo info{};
    if (const int code = encoder_->EncodeFrame(&picture, &info); code != 0)
        return native_failure("EncodeFrame", code);

    std::vector<std::uint8_t> access_unit;
    // Clamped to the size of the sLayerInfo array, so a larger iLayerNum cannot index past it.
    const int layers = std::min(info.iLayerNum, MAX_LAYER_NUM_OF_FRAME);
    for (int l = 0; l < layers; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        std::size_t offset = 0;
        // Each layer's NAL units lie back to back in pBsBuf, so the running offset steps from one
        // unit to the next. The lengths include the start codes, which keeps the result in Annex B
        // form.
        for (int n = 0; n < layer.iNalCount; ++n) {
            const auto length = static_cast<std::size_t>(layer.pNalLengthInByte[n]);
            access_unit.insert(access_unit.end(), layer.pBsBuf + offset, layer.pBsBuf + offset + length);
            offset += length;
        }
    }
    // Comes back empty when no layer produced output, which the caller counts as a skipped
    // picture.
    return access_unit;
}

std::optional<EncoderStats::Report> EncoderStats::record(std::chrono::nanoseconds elapsed,
                                                         std::chrono::steady_clock::time_point now) {
    ++frames_;
    sum_ += elapsed;
    longest_ = std::max(longest_, elapsed);
    // Whole seconds are compared, so a window closes on the first record at least five seconds
    // after it opened. For example, at 4.9 s nothing is reported, and at 5.0 s the report covers
    // every attempt since start_.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - start_) < STATS_INTERVAL) return std::nullopt;
    // frames_ was just incremented, so it is at least 1 and the average never divides by zero.
    Report report{frames_, one_decimal(milliseconds(sum_) / frames_), one_decimal(milliseconds(longest_))};
    // The new window starts at the moment of reporting, not at the old start plus five seconds.
    start_ = now;
    frames_ = 0;
    sum_ = std::chrono::nanoseconds{0};
    longest_ = std::chrono::nanoseconds{0};
    return report;
}

void log_encoder_stats(const EncoderStats::Report& report) {
    LOG_INFO(LOG_TARGET, "encoder stats", log::display("frames", report.frames),
             log::text("avg_ms", report.avg_ms), log::text("worst_ms", report.worst_ms));
}

}  // namespace nimbrolan::encoder

#pragma once

// openh264enc's properties for the reference pipelines, set to our encoder's settings
// (agent/encoder/h264_encoder.cpp, with the session's 30 fps and 4 Mb/s) as far as the element has
// them: screen-content usage, medium complexity, bitrate rate control at 4 Mb/s with the same maximum,
// an intra picture every 60 frames, one thread, one slice, frame skipping, qp 0 to 51, deblocking on,
// no denoising, background detection or adaptive quantisation (the encoder turns both off on screen
// content anyway), scene-change detection. Long-term
// reference pictures and the SPS/PPS id strategy are not properties; the element's defaults leave
// them as ours.
namespace nimbrolan::benchmarks {

inline constexpr const char* kReferenceEncoder =
    "usage-type=screen complexity=medium rate-control=bitrate bitrate=4000000 max-bitrate=4000000 "
    "gop-size=60 multi-thread=0 slice-mode=n-slices num-slices=1 enable-frame-skip=true qp-min=0 "
    "qp-max=51 deblocking=on enable-denoise=false background-detection=false adaptive-quantization=false "
    "scene-change-detection=true";

}  // namespace nimbrolan::benchmarks

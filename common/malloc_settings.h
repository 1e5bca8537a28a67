// The allocator's settings for a process that starts threads and large buffers for every viewer session.
#pragma once

#include <malloc.h>

namespace nimbrolan {

// Called first thing in main, before any thread starts.
//
// Arenas: every viewer session starts threads of its own (encoder, capture, input, the WebRTC stack's),
// and glibc gives new threads arenas of their own, up to eight per core; what a session frees stays cached
// in its arenas, so a host's resident memory grew by about 900 MB over its first hundred sessions and
// stayed there. Two arenas keep it within some 50 MB of the first session's.
//
// Large blocks: a session's big buffers (the encoder's set-up for 1920x1080 alone is tens of MB) would
// each be mapped fresh and handed back when the session ends, so every session paid again for touching
// new memory: 100-130 ms of the encoder's set-up before the first picture, on a machine where that costs
// 11 us per page. Served from the arenas and kept there (up to 256 MB free before any is given back),
// the next session reuses memory already touched: the encoder's set-up took 22 ms, for about 25 MB more
// resident memory after the first session (flat from then on).
inline void configure_malloc() {
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

}  // namespace nimbrolan

// The allocator's arenas for a process that starts threads for every viewer session.
#pragma once

#include <malloc.h>

namespace nimbrolan {

// Every viewer session starts threads of its own (encoder, capture, input, the WebRTC stack's), and
// glibc gives new threads arenas of their own, up to eight per core; what a session frees stays cached
// in its arenas, so a host's resident memory grew by about 900 MB over its first hundred sessions and
// stayed there. Two arenas keep it within some 50 MB of the first session's. Called first thing in
// main, before any thread starts.
inline void limit_malloc_arenas() { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace nimbrolan

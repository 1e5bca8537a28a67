#include <malloc.h>

#include "desktop/shell/run.h"

// Every viewer session starts threads of its own (encoder, input, the WebRTC stack's), and glibc gives
// new threads arenas of their own up to eight per core; what a session frees stays cached in its
// arenas, so the program's resident memory grew by about 900 MB over its first hundred sessions and
// stayed there. Two arenas keep it within some 50 MB of the first session's.
int main() {
    ::mallopt(M_ARENA_MAX, 2);
    nimbrolan::desktop::run();
}

// The program's start: logging, the command table, the application context, then the window's event loop.
#pragma once

namespace nimbrolan::desktop {

// Runs the application until its window closes, then ends the process. Called once, from main.
[[noreturn]] void run();

}  // namespace nimbrolan::desktop

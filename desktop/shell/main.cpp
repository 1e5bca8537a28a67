/*
 * Calls configure_malloc first, then run, which ends the process itself and never returns.
 */
#include "common/malloc_settings.h"
#include "desktop/shell/run.h"

int main() {
    nimbrolan::configure_malloc();
    nimbrolan::desktop::run();
}

#include "common/malloc_arenas.h"
#include "desktop/shell/run.h"

int main() {
    nimbrolan::limit_malloc_arenas();
    nimbrolan::desktop::run();
}

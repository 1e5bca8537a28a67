#include "desktop/shell/run.h"

int main() {
    nimbrolan::desktop::run();
}

#include "window.h"

#include <cstdio>

/* Builds without the window still have service-action mode; a window start says why it cannot. */
int Manager_RunWindow(int, char **) {
    std::fputs(
        "corvalinth_manager: no window in this build (only --corvalinth-service-action start|stop|restart)\n",
        stderr);
    return 1;
}

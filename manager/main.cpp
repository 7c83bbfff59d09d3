#include "service_action.h"
#include "window.h"

/* The program entry: service-action mode when the first argument asks for it, else the window.
 * The mode is chosen before anything else happens. */
static int run_manager(int argc, char **argv) {
    if (corvmgr::is_service_action_mode(argc, argv)) return corvmgr::run_service_action_mode(argc, argv);
    return Manager_RunWindow(argc, argv);
}

int main(int argc, char **argv) {
    return run_manager(argc, argv);
}

#pragma once
/* The manager's window mode: every start that does not select service-action mode. */

/* Builds and runs the window until it is closed; every argument is ignored. Returns the process
 * exit status. */
int Manager_RunWindow(int argc, char **argv);

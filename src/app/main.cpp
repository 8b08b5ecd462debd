/*
 * Passes the command line to taskfindMain() and returns its exit code.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return taskfindMain(argc, argv); }

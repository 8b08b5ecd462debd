/*
 * Hands the command line to worklistToolMain and returns its exit code.
 */
#include "worklist_tool/worklist_tool.h"

int main(int argc, char** argv) { return worklistToolMain(argc, argv); }

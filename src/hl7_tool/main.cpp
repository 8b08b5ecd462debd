/*
 * Passes the command line to hl7Main() and returns its result.
 */
#include "hl7_tool/hl7_main.h"

int main(int argc, char** argv) { return hl7Main(argc, argv); }

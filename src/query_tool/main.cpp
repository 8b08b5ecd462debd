/*
 * Hands the command line to queryMain and returns its result.
 */
#include "query_tool/query_main.h"

int main(int argc, char** argv) { return queryMain(argc, argv); }

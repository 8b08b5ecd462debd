// The taskfind-query program (see query_settings.h for its exit codes).
#pragma once

int queryMain(int argc, char** argv);

// The log file of a long-running program (--log-file): the console's
// output and errors appended to a file instead of the standard streams
// (Console::openLogFile), and opened anew on every SIGHUP so that log
// rotation (rename, then SIGHUP) needs no restart.
#pragma once

#include <string>

// Opens path as the console's log file and registers its reopen as a
// SIGHUP callback (foundation/hangup.h), which writes one line starting
// with programName should the reopen fail (the log then stays in the file
// open before). False with the reason when the file cannot be opened.
bool startLogFile(const std::string& path, const std::string& programName, std::string& problem);

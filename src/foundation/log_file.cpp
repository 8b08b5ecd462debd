/*
 * Sends the console to a log file and, only once that has worked, registers its reopening; the
 * callback holds its own copy of programName because it outlives this call.
 */
#include "foundation/log_file.h"

#include "foundation/console.h"
#include "foundation/hangup.h"

bool startLogFile(const std::string& path, const std::string& programName, std::string& problem) {
    if (!theConsole().openLogFile(path, problem)) return false;
    // For the whole run: the console outlives every hang-up.
    (void)addHangupCallback([programName] {
        std::string failure;
        if (!theConsole().reopenLogFile(failure))
            errorLine(programName + ": SIGHUP: " + failure + "; the log stays in the file open before");
    });
    return true;
}

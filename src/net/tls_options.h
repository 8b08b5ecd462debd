// The --tls-* options of a server program (taskfind, taskfind-hl7): their
// help group and their evaluation, one text for every server.
#pragma once

#include "net/tls_context.h"

class CommandLine;
class ConsoleApplication;

// Adds the group "TLS options:" with --tls-key, --tls-cert, --tls-ca and
// --tls-min-version.
void defineServerTlsOptions(CommandLine& cmd);

// Reads them into `tls`; a bad combination or version ends the program
// through `app` (code 1). TLS is on when tls.keyFile is not empty.
void evaluateServerTlsOptions(ConsoleApplication& app, CommandLine& cmd, TlsSettings& tls);

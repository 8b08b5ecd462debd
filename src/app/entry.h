// The program's entry: start-up, command line, settings and the checks made
// before the server runs.
#pragma once

class CommandLine;
class ConsoleApplication;
struct ServerSettings;

// Runs the program; returns the process exit code: 0 after a normal end, 10
// when the database directory is not accessible. Command line errors and the
// help text end the process from inside (codes 1 and 0).
int taskfindMain(int argc, char** argv);

// The server's parameter, groups and options, in help text order.
void defineServerCommandLine(CommandLine& commandLine);

// Reads a parsed command line into serverSettings and the process-wide
// switches. --help and value errors end the process through the application.
void evaluateServerOptions(ConsoleApplication& app, CommandLine& commandLine);

// Makes settings.tlsContext from the --tls-* files when TLS is asked for; a
// file that cannot be used ends the process with 1 and a message naming it.
void prepareServerTls(ConsoleApplication& app, ServerSettings& settings);

// taskfind-worklist: writes, shows, lists, removes and expires the entries
// of a worklist directory, following the directory's lock protocol so that
// a running server never sees a half-written entry.
//
//     taskfind-worklist add DIR [FILE|-] [-k KEY=VALUE...] [--replace]
//     taskfind-worklist show FILE [--json]
//     taskfind-worklist list DIR [--json]
//     taskfind-worklist remove DIR NAME...
//     taskfind-worklist expire DIR --before YYYYMMDD [--dry-run]
//
// Exit codes: 0 done; 1 a bad command line (help header and "error:"
// line) or an entry, file or directory that cannot be used ("error:" line,
// nothing changed).
#pragma once

class CommandLine;

void defineWorklistToolCommandLine(CommandLine& cmd);
int worklistToolMain(int argc, char** argv);

#include "worklist_tool/worklist_tool.h"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "data/dictionary/tag_keys.h"
#include "data/dictionary/uid.h"
#include "data/file/file_format.h"
#include "data/values/value_rules.h"
#include "foundation/command_line.h"
#include "foundation/console.h"
#include "foundation/console_application.h"
#include "foundation/platform_file.h"
#include "net/audit_trail.h"
#include "worklist/performed_step.h"
#include "worklist/worklist_directory_store.h"
#include "worklist/worklist_file_check.h"
#include "worklist/worklist_entry.h"
#include "worklist/worklist_entry_text.h"
#include "worklist/worklist_store.h"
#include "worklist_tool/entry_audit.h"
#include "worklist_tool/worklist_database_commands.h"
#include "worklist_tool/worklist_listing.h"

namespace {

constexpr const char* kProgramName = "taskfind-worklist";
constexpr const char* kProgramDescription = "create, show, list and expire worklist entries";

// The smallest --max-entry-bytes: below it no entry would do.
constexpr uint32_t kMinEntryBytesOption = 1024;

// What the tool may take at its end to deliver its audit messages.
constexpr int64_t kAuditFlushMs = 2000;

int fail(const std::string& problem) {
    errorLine("error: " + problem);
    return 1;
}

struct Invocation {
    std::string command;
    std::vector<std::string> arguments;
    std::vector<std::string> keys;
    std::string before;
    std::string finishedBefore;
    bool replace = false;
    bool json = false;
    bool dryRun = false;
    uint32_t maxEntryBytes = uint32_t(kDefaultMaxEntryBytes);
};

// The directory's lock file taken shared, as the server's scan takes it,
// so that a listing sees the directory between two changes, never during
// one. A directory without a lock file is read without a lock.
class SharedDirectoryLock {
public:
    explicit SharedDirectoryLock(const std::string& directory) {
        std::string ignored;
        if (lock_.open(directory + "/lockfile", ignored)) (void)lock_.lockShared(ignored);
    }

private:
    FileLock lock_;  // closing drops the lock
};

bool checkDirectory(const std::string& directory, bool forWriting, std::string& problem) {
    std::string reason;
    if (!isDirectory(directory)) {
        problem = "worklist directory " + directory + " does not exist or is no directory";
        return false;
    }
    if (forWriting && !hasAccess(directory, FileAccess::Writable, &reason)) {
        problem = "worklist directory " + directory + " is not writable: " + reason;
        return false;
    }
    return true;
}

// The entry of an add: its JSON and keys, prepared as every writer
// prepares one; the warnings written.
bool buildEntry(const Invocation& call, DcmFileFormat& file, PreparedEntry& entry, std::string& problem) {
    DcmDataset& dataset = *file.dataset();
    if (call.arguments.size() > 1 && !readEntryJson(call.arguments[1], dataset, problem)) return false;
    if (!applyEntryKeys(call.keys, dataset, problem)) return false;
    entry.maxBytes = call.maxEntryBytes;
    if (!prepareEntry(file, call.arguments.size() > 1, entry, problem)) return false;
    for (const std::string& warning : entry.warnings) errorLine("warning: " + warning);
    return true;
}

// The store of the worklist directory `directory` ("<base>/<AE title>"),
// with the title.
std::unique_ptr<WorklistStore> directoryStore(const std::string& directory, std::string& aeTitle) {
    // Named as given, so that "." or a relative directory works and
    // messages name it as the command line did.
    return WorklistDirectoryStore::ofDirectory(directory, aeTitle);
}

// Writes the entry under the name of its key, in one transaction.
Condition storeEntry(WorklistStore& store, const std::string& aeTitle, PreparedEntry& entry, bool replace,
                     bool& replaced) {
    return store.transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
        return storeKeyedEntry(transaction, entry, replace, replaced);
    });
}

// The performed steps that name the entry, one line each, after the entry.
int printPerformedSteps(WorklistStore& store, const std::string& aeTitle, DcmDataset& entry, bool json) {
    std::vector<PerformedStepSummary> steps;
    const Condition cond = performedStepsOfEntry(store, aeTitle, entry, steps);
    // An entry outside a worklist directory has no performed steps to show.
    if (isStoreCode(cond, StoreCode::NotServed)) return 0;
    if (cond.bad()) return fail(cond.text());
    for (const PerformedStepSummary& step : steps) {
        if (json) {
            nlohmann::json line = {{"PerformedProcedureStep", step.uid},
                                   {"Status", step.status},
                                   {"PerformedStationAETitle", step.stationAeTitle},
                                   {"Start", step.startDate + step.startTime},
                                   {"End", step.endDate + step.endTime}};
            outputLine(line.dump());
        } else {
            outputLine("# Performed Procedure Step " + step.uid + ": " + step.status + ", " + step.stationAeTitle +
                       ", " + step.startDate + " " + step.startTime + " to " + step.endDate + " " + step.endTime);
        }
    }
    return 0;
}

int showPerformedSteps(const std::string& path, DcmDataset& entry, bool json) {
    std::string aeTitle;
    std::unique_ptr<WorklistStore> store = directoryStore(parentDirectory(path), aeTitle);
    return printPerformedSteps(*store, aeTitle, entry, json);
}

// The entry as show prints it.
int printEntry(DcmFileFormat& file, bool json) {
    std::string problem;
    if (json) {
        std::string text;
        if (!entryAsJson(*file.dataset(), text, problem)) return fail(problem);
        outputLine(text);
    } else {
        ConsoleGuard dump(ConsoleChannel::Output);
        file.print(dump.stream(), false, 0, nullptr, nullptr);
    }
    return 0;
}

int runShow(const Invocation& call) {
    const std::string& path = call.arguments[0];
    DcmFileFormat file;
    std::string problem;
    {
        SharedDirectoryLock lock(parentDirectory(path));
        if (!loadEntryFile(path, file, problem)) return fail(problem);
    }
    const int printed = printEntry(file, call.json);
    if (printed != 0) return printed;
    return showPerformedSteps(path, *file.dataset(), call.json);
}

// A name as `list` prints it; ".wl" may be left off.
bool entryNameOf(const std::string& given, std::string& name, std::string& problem) {
    name = isWorklistFileName(given) ? given : given + ".wl";
    if (given.empty() || given.find('/') != std::string::npos || given.front() == '.') {
        problem = "not a worklist entry name: \"" + given + "\"";
        return false;
    }
    return true;
}

// expire --finished-before: one store transaction.
int runExpireFinished(const Invocation& call) {
    const std::string& directory = call.arguments[0];
    std::string problem;
    if (!checkDirectory(directory, !call.dryRun, problem)) return fail(problem);
    std::string aeTitle;
    std::unique_ptr<WorklistStore> store = directoryStore(directory, aeTitle);
    // The summaries for the audit trail, read before the entries go.
    std::vector<EntrySummary> summaries;
    FinishedExpiry expired;
    const Condition cond = expireFinished(*store, aeTitle, call.finishedBefore, true, expired);
    if (cond.bad()) return fail(cond.text());
    if (!call.dryRun) {
        for (const std::string& name : expired.entries) {
            EntrySummary summary;
            if (!readEntrySummary(directory, name, summary, problem)) summary = EntrySummary();
            summary.fileName = name;
            summaries.push_back(std::move(summary));
        }
        const Condition removed = expireFinished(*store, aeTitle, call.finishedBefore, false, expired);
        if (removed.bad()) return fail(removed.text());
    }
    for (const std::string& name : expired.entries) outputLine(directory + "/" + name);
    for (const std::string& uid : expired.steps) outputLine(directory + "/mpps/" + uid + ".dcm");
    if (call.dryRun) return 0;
    // What went is what the writing transaction found; an entry read only
    // there is named by its file alone.
    for (const std::string& name : expired.entries) {
        auto read = std::find_if(summaries.begin(), summaries.end(),
                                 [&](const EntrySummary& summary) { return summary.fileName == name; });
        EntrySummary entry;
        if (read != summaries.end()) entry = *read;
        entry.fileName = name;
        auditEntry('D', directory, entry, "expired: every step finished before " + call.finishedBefore);
    }
    return 0;
}

// The commands on a store. With --database-url, on the PostgreSQL store:
// a worklist is named by its AE title where the commands name its
// directory without, an entry as AE/NAME where show names a file, and the
// lines printed name entries as AE/NAME. Without, on the directory store
// of the one worklist directory DIR (`directory`): the lines and messages
// name DIR as given. Each change is one transaction.
class StoreCommands {
public:
    StoreCommands(const Invocation& call, WorklistStore& store, WorklistDirectoryStore* directory = nullptr,
                  std::string aeTitle = "")
        : call_(call), store_(store), directory_(directory), directoryAeTitle_(std::move(aeTitle)) {}

    int run() {
        const std::string& command = call_.command;
        if (command == "show") return show();
        const std::string aeTitle = directory_ != nullptr ? directoryAeTitle_ : call_.arguments[0];
        if (command == "add") return add(aeTitle);
        if (command == "list") return list(aeTitle);
        if (command == "remove") return remove(aeTitle);
        if (!call_.finishedBefore.empty()) return expireFinishedEntries(aeTitle);
        return expire(aeTitle);
    }

private:
    // What names the worklist in lines, messages and audit records: in a
    // directory, DIR without trailing slashes, as the writer names it.
    std::string label(const std::string& aeTitle) const {
        if (directory_ == nullptr) return aeTitle;
        std::string directory = call_.arguments[0];
        while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
        return directory;
    }

    int add(const std::string& aeTitle) {
        DcmFileFormat file;
        PreparedEntry entry;
        std::string problem;
        if (!buildEntry(call_, file, entry, problem)) return fail(problem);
        bool replaced = false;
        const Condition put = storeEntry(store_, aeTitle, entry, call_.replace, replaced);
        // The entry of this key is there: in a directory, named as given.
        if (directory_ != nullptr && isStoreCode(put, StoreCode::Exists) && !entry.name.empty())
            return fail("worklist entry " + label(aeTitle) + "/" + entry.name +
                        " exists (give --replace to overwrite it)");
        if (put.bad()) return fail(put.text());
        outputLine(label(aeTitle) + "/" + entry.name);
        auditEntry(replaced ? 'U' : 'C', label(aeTitle), entryIdentity(*file.dataset(), entry.name));
        return 0;
    }

    int show() {
        const std::string& given = call_.arguments[0];
        const size_t slash = given.find('/');
        if (slash == std::string::npos || slash == 0)
            return fail("with --database-url, show names an entry as AE/NAME: \"" + given + "\"");
        const std::string aeTitle = given.substr(0, slash);
        std::string name, problem;
        if (!entryNameOf(given.substr(slash + 1), name, problem)) return fail(problem);
        std::vector<uint8_t> bytes;
        const Condition read = store_.readEntry(aeTitle, name, bytes);
        if (read.bad()) return fail(read.text());
        DcmFileFormat file;
        const Condition loaded = file.loadBytes(bytes.data(), bytes.size());
        if (loaded.bad()) return fail(aeTitle + "/" + name + ": " + loaded.text());
        const int printed = printEntry(file, call_.json);
        if (printed != 0) return printed;
        return printPerformedSteps(store_, aeTitle, *file.dataset(), call_.json);
    }

    // One entry as read: its summary, or the problem the server would have
    // with it.
    struct EntryRead {
        EntrySummary summary;
        std::string problem;  // empty: the summary holds
    };

    // The entry `name` as read (`read` the read's answer). A directory's
    // entry that cannot be read is a problem of its own, as a file; in the
    // database a failed read fails the command (answered bad).
    Condition summaryOf(const std::string& aeTitle, const std::string& name, const Condition& read,
                        const std::vector<uint8_t>& bytes, std::vector<EntryRead>& entries) {
        EntryRead entry;
        if (directory_ != nullptr) {
            // Problems name the file under DIR as given.
            (void)directoryEntrySummary(call_.arguments[0], name, read, bytes, entry.summary, entry.problem);
        } else {
            if (read.bad()) return read;
            (void)storedEntrySummary(bytes, aeTitle + "/" + name, name, entry.summary, entry.problem);
        }
        entries.push_back(std::move(entry));
        return EC_Normal;
    }

    // Every entry of the worklist in name order, read in one transaction.
    Condition readAll(WorklistStoreTransaction& transaction, const std::string& aeTitle,
                      std::vector<EntryRead>& entries) {
        entries.clear();
        std::vector<std::string> names;
        Condition listed = transaction.listEntries(names);
        if (listed.bad()) return listed;
        for (const std::string& name : names) {
            std::vector<uint8_t> bytes;
            const Condition read = transaction.readEntry(name, bytes);
            Condition summarized = summaryOf(aeTitle, name, read, bytes, entries);
            if (summarized.bad()) return summarized;
        }
        return Condition(EC_Normal);
    }

    // The same for a reader: a directory is read under the shared lock a
    // scan takes (it may be read-only), a database in a transaction.
    Condition readAllForReading(const std::string& aeTitle, std::vector<EntryRead>& entries) {
        if (directory_ == nullptr)
            return store_.transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
                return readAll(transaction, aeTitle, entries);
            });
        entries.clear();
        // Each entry is summarised as it is read: only the summaries stay.
        return directory_->readEveryEntry(
            aeTitle, [&](const std::string& name, const Condition& read, const std::vector<uint8_t>& bytes) {
                (void)summaryOf(aeTitle, name, read, bytes, entries);
            });
    }

    int list(const std::string& aeTitle) {
        std::vector<EntryRead> entries;
        const Condition read = readAllForReading(aeTitle, entries);
        if (read.bad()) return fail(read.text());
        std::vector<EntrySummary> summaries;
        for (const EntryRead& entry : entries)
            if (entry.problem.empty()) summaries.push_back(entry.summary);
        if (call_.json) {
            outputLine(summariesAsJson(summaries));
        } else {
            for (const EntrySummary& summary : summaries) outputLine(summaryLine(summary));
        }
        // An entry the server refuses fails every find of the worklist.
        bool problems = false;
        for (const EntryRead& entry : entries) {
            if (entry.problem.empty()) continue;
            errorLine("error: " + entry.problem);
            problems = true;
        }
        return problems ? 1 : 0;
    }

    int remove(const std::string& aeTitle) {
        std::vector<std::string> names;
        std::string problem;
        for (size_t i = 1; i < call_.arguments.size(); ++i) {
            std::string name;
            if (!entryNameOf(call_.arguments[i], name, problem)) return fail(problem);
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        std::vector<EntrySummary> gone;
        const Condition removed = store_.transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
            gone.clear();
            // All or nothing: a name that is not there changes nothing.
            for (const std::string& name : names)
                if (!transaction.hasEntry(name))
                    return storeCondition(StoreCode::NotFound, "no worklist entry " + label(aeTitle) + "/" + name);
            for (const std::string& name : names) {
                EntrySummary summary;
                std::vector<uint8_t> bytes;
                // An entry the server would refuse is removed all the same;
                // its record then names only the file.
                if (auditing()) {
                    std::vector<EntryRead> read;
                    const Condition readOne = transaction.readEntry(name, bytes);
                    if (summaryOf(aeTitle, name, readOne, bytes, read).good() && read.back().problem.empty())
                        summary = read.back().summary;
                }
                summary.fileName = name;
                Condition one = transaction.removeEntry(name);
                if (one.bad()) return one;
                gone.push_back(std::move(summary));
            }
            return Condition(EC_Normal);
        });
        if (removed.bad()) return fail(removed.text());
        for (const EntrySummary& entry : gone) {
            outputLine(label(aeTitle) + "/" + entry.fileName);
            auditEntry('D', label(aeTitle), entry);
        }
        return 0;
    }

    int expire(const std::string& aeTitle) {
        std::vector<EntryRead> entries;
        auto expires = [&](const EntryRead& entry) {
            return entry.problem.empty() && startsBefore(entry.summary, call_.before);
        };
        Condition done = EC_Normal;
        if (call_.dryRun && directory_ != nullptr) {
            // A dry run changes nothing and needs no more than a reader's lock.
            done = readAllForReading(aeTitle, entries);
        } else {
            done = store_.transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
                Condition read = readAll(transaction, aeTitle, entries);
                if (read.bad() || call_.dryRun) return read;
                for (const EntryRead& entry : entries) {
                    if (!expires(entry)) continue;
                    Condition removed = transaction.removeEntry(entry.summary.fileName);
                    if (removed.bad()) return removed;
                }
                return Condition(EC_Normal);
            });
        }
        if (done.bad()) return fail(done.text());
        // In name order, as the entries were read.
        for (const EntryRead& entry : entries) {
            if (!entry.problem.empty()) errorLine("warning: " + entry.problem + "; left as it is");
            if (!expires(entry)) continue;
            outputLine(label(aeTitle) + "/" + entry.summary.fileName);
            if (!call_.dryRun)
                auditEntry('D', label(aeTitle), entry.summary, "expired: every step scheduled before " + call_.before);
        }
        return 0;
    }

    int expireFinishedEntries(const std::string& aeTitle) {
        FinishedExpiry expired;
        const Condition done = expireFinished(store_, aeTitle, call_.finishedBefore, call_.dryRun, expired);
        if (done.bad()) return fail(done.text());
        for (const std::string& name : expired.entries) outputLine(aeTitle + "/" + name);
        for (const std::string& uid : expired.steps) outputLine(aeTitle + "/mpps/" + uid);
        if (call_.dryRun) return 0;
        for (const std::string& name : expired.entries) {
            EntrySummary entry;
            entry.fileName = name;
            auditEntry('D', aeTitle, entry, "expired: every step finished before " + call_.finishedBefore);
        }
        return 0;
    }

    const Invocation& call_;
    WorklistStore& store_;
    WorklistDirectoryStore* directory_;  // the directory mode's store, else null
    std::string directoryAeTitle_;
};

int runOnStore(const Invocation& call, const std::string& url) {
    Condition opened = EC_Normal;
    std::unique_ptr<WorklistStore> store = openWorklistStore("", url, opened);
    if (!store) return fail(opened.text());
    return StoreCommands(call, *store).run();
}

// add, list, remove and expire --before on the worklist directory DIR,
// through the directory store of that one directory.
int runOnDirectory(const Invocation& call) {
    const std::string& directory = call.arguments[0];
    // A list or a dry run only reads: the directory may be read-only.
    const bool writes = call.command == "add" || call.command == "remove" || (call.command == "expire" && !call.dryRun);
    std::string problem;
    if (!checkDirectory(directory, writes, problem)) return fail(problem);
    std::string aeTitle;
    std::unique_ptr<WorklistDirectoryStore> store = WorklistDirectoryStore::ofDirectory(directory, aeTitle);
    return StoreCommands(call, *store, store.get(), aeTitle).run();
}

}  // namespace

void defineWorklistToolCommandLine(CommandLine& cmd) {
    cmd.setParameterColumnWidth(12);
    cmd.setOptionColumnWidths(14, 4);

    cmd.addParam("command",
                 "add DIR [FILE|-]     write an entry from a JSON file (- for\n"
                 "                     standard input) and/or --key arguments\n"
                 "show FILE            print an entry\n"
                 "list DIR             one line per entry\n"
                 "remove DIR NAME...   remove entries\n"
                 "expire DIR           remove entries scheduled before --before\n"
                 "db-init URL          create or migrate a PostgreSQL store's\n"
                 "                     schema\n"
                 "ae add|remove|list [TITLE...]\n"
                 "                     the AE titles a PostgreSQL store serves\n"
                 "                     (with --database-url)\n"
                 "import BASE          copy the worklists below BASE into the\n"
                 "                     PostgreSQL store (with --database-url)\n"
                 "export BASE          copy the PostgreSQL store's worklists\n"
                 "                     into folders below BASE");
    cmd.addParam("argument", "the command's directory, files and names", ParamMode::OptionalMultiple);

    cmd.addGroup("general options:");
    cmd.addOption("--help", "-h", "print this help text and exit");
    cmd.addGroup("add options:");
    cmd.addOption("--key", "-k", 1, "[k]ey=value: string",
                  "set an attribute by keyword, tag or item path;\n"
                  "scheduled step keywords go into the step item");
    cmd.addOption("--replace", "overwrite an entry of the same name");
    cmd.addGroup("show and list options:");
    cmd.addOption("--json", "print JSON instead of text");
    cmd.addGroup("expire options:");
    cmd.addOption("--before", 1, "[d]ate: YYYYMMDD", "expire entries whose every step starts before d");
    cmd.addOption("--dry-run", "print the entries that would go, remove none");
    cmd.addGroup("database options:");
    cmd.addOption("--database-url", 1, "[u]rl: string",
                  "the PostgreSQL store at libpq connection string\nor postgresql:// URI u; the commands then\n"
                  "name a worklist by its AE title for DIR, an\nentry as AE/NAME for FILE");
    defineAuditOptions(cmd, 0, 0);
    cmd.addGroup("performed procedure step options:");
    cmd.addOption("--finished-before", 1, "[d]ate: YYYYMMDD",
                  "expire: remove the entries whose every step was\nfinished before d, with their performed steps");
    cmd.addGroup("entry limit options:");
    cmd.addOption("--max-entry-bytes", 1, "[n]umber of bytes: integer",
                  "add: refuse an entry larger than n bytes encoded,\n" + std::to_string(kMinEntryBytesOption) + ".." +
                      std::to_string(WorklistDirectoryStore::kMaxFileBytes) + " (default: " +
                      std::to_string(kDefaultMaxEntryBytes) + ")");
}

int worklistToolMain(int argc, char** argv) {
    ConsoleApplication app(kProgramName, kProgramDescription, "");
    CommandLine cmd;
    defineWorklistToolCommandLine(cmd);
    app.parseCommandLine(cmd, argc, argv, CommandLine::kExpandWildcards, 1);
    if (cmd.findOption("--help")) app.printUsage();

    Invocation call;
    (void)cmd.getParam(1, call.command);
    for (int position = 2; position <= cmd.parameterCount(); ++position) {
        std::string argument;
        (void)cmd.getParam(position, argument);
        call.arguments.push_back(argument);
    }
    call.keys = cmd.valuesOfEvery("--key");
    for (const std::string& key : call.keys) {
        std::string problem;
        if (!checkEntryKey(key, problem)) app.printError(CommandLine::invalidValueMessage("--key", key) + ": " + problem);
    }
    call.replace = cmd.findOption("--replace");
    call.json = cmd.findOption("--json");
    call.dryRun = cmd.findOption("--dry-run");
    if (cmd.findOption("--before")) app.checkText(cmd.getValue(call.before));
    if (cmd.findOption("--finished-before")) app.checkText(cmd.getValue(call.finishedBefore));
    if (cmd.findOption("--max-entry-bytes"))
        app.checkValue(cmd.getValueInRange(call.maxEntryBytes, kMinEntryBytesOption,
                                           uint32_t(WorklistDirectoryStore::kMaxFileBytes)));

    // Which command takes what; anything else is a command line error.
    struct Shape {
        const char* name;
        size_t minArguments;
        size_t maxArguments;  // 0: unlimited
        const char* usage;
        bool keys, replace, json, before;
        bool databaseUrl = false;
    };
    static const Shape kShapes[] = {
        {"add", 1, 2, "add DIR [FILE|-]", true, true, false, false, true},
        {"show", 1, 1, "show FILE", false, false, true, false, true},
        {"list", 1, 1, "list DIR", false, false, true, false, true},
        {"remove", 2, 0, "remove DIR NAME...", false, false, false, false, true},
        {"expire", 1, 1, "expire DIR --before YYYYMMDD", false, false, false, true, true},
        {"db-init", 1, 1, "db-init URL", false, false, false, false},
        {"ae", 1, 0, "ae add|remove|list [TITLE...] --database-url URL", false, false, false, false, true},
        {"import", 1, 1, "import BASE --database-url URL", false, true, false, false, true},
        {"export", 1, 1, "export BASE --database-url URL", false, true, false, false, true},
    };
    const Shape* shape = nullptr;
    for (const Shape& each : kShapes)
        if (call.command == each.name) shape = &each;
    if (shape == nullptr) app.printError("unknown command \"" + call.command + "\" (add, show, list, remove, expire)");
    const size_t count = call.arguments.size();
    if (count < shape->minArguments || (shape->maxArguments != 0 && count > shape->maxArguments))
        app.printError(std::string("usage: ") + kProgramName + " " + shape->usage);
    auto refuse = [&](bool allowed, const char* option) {
        if (!allowed && cmd.wasGiven(option)) app.printError(std::string(option) + " does not apply to " + shape->name);
    };
    refuse(shape->keys, "--key");
    refuse(shape->keys, "--max-entry-bytes");
    refuse(shape->replace, "--replace");
    refuse(shape->json, "--json");
    refuse(shape->before, "--before");
    refuse(shape->before, "--dry-run");
    refuse(shape->before, "--finished-before");
    refuse(shape->databaseUrl, "--database-url");
    std::string databaseUrl;
    if (cmd.findOption("--database-url")) app.checkText(cmd.getValue(databaseUrl));
    if ((call.command == "import" || call.command == "export") && databaseUrl.empty())
        app.printError(call.command + " needs --database-url URL");
    if (call.command == "ae") {
        const std::string& action = call.arguments[0];
        if ((action != "add" && action != "remove" && action != "list") || (action == "list") != (count == 1))
            app.printError(std::string("usage: ") + kProgramName + " " + shape->usage);
        if (databaseUrl.empty())
            app.printError("ae needs --database-url URL (a directory store serves the AE titles of its folders)");
    }
    if (call.command == "add" && count == 1 && call.keys.empty())
        app.printError("add needs a JSON file, - for standard input, or --key arguments");
    if (call.command == "expire") {
        const bool finished = cmd.wasGiven("--finished-before");
        if (call.before.empty() && !finished) app.printError("expire needs --before YYYYMMDD");
        if (!call.before.empty() && finished) app.printError("--before and --finished-before do not go together");
        const char* option = finished ? "--finished-before" : "--before";
        const std::string& date = finished ? call.finishedBefore : call.before;
        const std::string reason = valueRuleViolation(EVR_DA, date);
        if (date.size() != 8 || !reason.empty()) app.printError(CommandLine::invalidValueMessage(option, date));
    }

    AuditSettings auditSettings;
    evaluateAuditOptions(app, cmd, auditSettings);
    // Only the commands that change entries have something to report.
    const bool writes = call.command == "add" || call.command == "remove" || call.command == "import" ||
                        call.command == "export" || (call.command == "expire" && !call.dryRun);
    std::string problem;
    if (writes && !startAudit(auditSettings, kProgramName, problem)) app.printError(problem);

    int result;
    if (call.command == "db-init")
        result = runDatabaseInit(call.arguments[0]);
    else if (call.command == "ae")
        result = runServedTitles(call.arguments[0], {call.arguments.begin() + 1, call.arguments.end()}, databaseUrl);
    else if (call.command == "import" || call.command == "export")
        result = runStoreCopy(call.command == "import", call.arguments[0], databaseUrl, call.replace);
    else if (!databaseUrl.empty())
        result = runOnStore(call, databaseUrl);
    else if (call.command == "show")
        result = runShow(call);
    else if (!call.finishedBefore.empty())
        result = runExpireFinished(call);
    else
        result = runOnDirectory(call);
    stopAudit(kAuditFlushMs);
    return result;
}

// Runs the real taskfind binary and checks its output and exit code.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/tls_test_certificates.h"

namespace {

// Each test starts the compiled program as a child process through runTaskfind and compares what
// it wrote and how it ended with expected text. Apart from the help text, which comes from a
// fixture file, expectations are built from the two constants below plus a case's own message, so
// a changed byte in either constant fails many cases at once. Table-driven tests loop over
// argument lists and use describe to name the failing command line. The loops use EXPECT rather
// than ASSERT, so one bad case doesn't hide the later ones.
const char kNotice[] = "NOTICE: Datakit auto correction disabled!!\n";
// Follows kNotice when a command line is refused, and comes before the "error:" line. The help and
// missing-directory outputs are checked without it.
const char kHeader[] =
    "$zarin: taskfind v3.5.1 2001-12-21 $\n\ntaskfind: DICOM Basic Worklist Management SCP\n";

struct ProgramRun {
    std::string out;
    std::string err;
    // Stays -1 when no child could be started, a value no test expects, so a failed pipe or fork
    // can't pass for a real result.
    int exitCode = -1;
};

// Runs taskfind with the arguments, collecting standard output and standard
// error separately (the program joins them, so err should stay empty).
ProgramRun runTaskfind(const std::vector<std::string>& arguments) {
    // The arguments must lead the program to exit by itself: waitpid at the end has no time limit,
    // and nothing here kills the child.
    ProgramRun run;
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return run;
    const std::string binary = TASKFIND_BINARY_DIR "/taskfind";
    const pid_t child = fork();
    if (child < 0) return run;
    if (child == 0) {
        // The write ends take the place of standard output and standard error before the exec,
        // which keeps these two descriptors open. The original four descriptors are then surplus
        // in the child.
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        // execv wants a null-terminated array of non-const pointers. They point into binary and
        // arguments, which outlive the call, and the array starts with the program's own path.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, and 127 then shows up as the run's exit code.
        _exit(127);
    }
    // The parent must drop its own write ends, or the reads below would never see end of file
    // after the child exits.
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // Index i pairs fds[i] with its string. Both pipes are drained in one loop because a child
    // blocked on one full pipe would never finish the other.
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        // The 10000 ms limit applies to each wait for output, not to the whole run. A timeout or a
        // poll error ends collection with whatever has arrived.
        if (poll(fds, 2, 10000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            // Testing for any event, not just POLLIN, matters at the end: a closed pipe may report
            // only POLLHUP, and the read must still happen to get its 0. poll ignores negative
            // descriptors.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Closes what is still open when the loop stopped early; finished pipes were already set to
    // -1.
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal is reported the way shells do it: signal 11 gives 128 + 11 = 139.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// A file that can't be opened gives an empty string rather than an error, so callers must check
// for that.
std::string readFixture(const char* name) {
    std::ifstream in(std::string(TASKFIND_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The quotes keep empty arguments visible: {"--sleep-during", "", "104"} becomes taskfind
// '--sleep-during' '' '104'.
std::string describe(const std::vector<std::string>& arguments) {
    std::string text = "taskfind";
    for (const std::string& argument : arguments) text += " '" + argument + "'";
    return text;
}

TEST(TaskfindProgram, HelpTextIsPrintedExactlyAndExitsZero) {
    const std::string help = readFixture("help.txt");
    ASSERT_FALSE(help.empty());
    // The first list names its type because bare braces alone would not let the compiler deduce
    // one. It stands for a run with no arguments; the others show that help wins over a port or
    // other options, wherever it stands.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"--help"}, {"-h"}, {"--help", "104"}, {"104", "--verbose", "-h"}}) {
        const ProgramRun run = runTaskfind(arguments);
        EXPECT_EQ(0, run.exitCode) << describe(arguments);
        EXPECT_EQ(kNotice + help, run.out) << describe(arguments);
        EXPECT_EQ("", run.err) << describe(arguments) << ": standard error is joined to standard output";
    }
}

TEST(TaskfindProgram, CommandLineErrorsPrintHeaderAndMessageAndExitOne) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Several cases pin down parsing rules. "--refuse" takes no value, so "yes" counts as a second
    // parameter; "--max-pdu" takes the next word even if it looks like an option; the short "-db"
    // is reported under its long name; and a repeated option is still checked, so 8192 followed by
    // 1 fails on the 1.
    const Case cases[] = {
        {{"0"}, "Invalid parameter value 0 (underflow)"},
        {{"65536"}, "Invalid parameter value 65536 (overflow)"},
        {{"-5"}, "Invalid parameter value -5 (overflow)"},  // "%lu" wraps the minus around
        {{"port"}, "Invalid parameter value port"},
        {{"-v"}, "Missing parameter port"},
        {{"104", "105"}, "Too many parameters"},
        {{"--refuse", "yes", "104"}, "Too many parameters"},
        {{"--bogus", "104"}, "Unknown option --bogus"},
        {{"104", "-pdux"}, "Unknown option -pdux"},
        {{"104", "--database-path"}, "Missing value for option --database-path"},
        {{"104", "-db"}, "Missing value for option --database-path"},
        {{"--max-pdu", "4095", "104"}, "Invalid value for option --max-pdu (underflow: 4095)"},
        {{"-pdu", "131073", "104"}, "Invalid value for option --max-pdu (overflow: 131073)"},
        {{"--max-pdu", "--verbose", "104"}, "Invalid value for option --max-pdu (--verbose)"},
        {{"--max-pdu", "8192", "--max-pdu", "1", "104"}, "Invalid value for option --max-pdu (underflow: 1)"},
        {{"--sleep-after", "soon", "104"}, "Invalid value for option --sleep-after (soon)"},
        {{"--sleep-during", "", "104"}, "Invalid value for option --sleep-during ()"},
        {{"--database-path", "", "104"}, ""},  // an empty value has no message of its own
    };
    for (const Case& c : cases) {
        const ProgramRun run = runTaskfind(c.arguments);
        EXPECT_EQ(1, run.exitCode) << describe(c.arguments);
        EXPECT_EQ(std::string(kNotice) + kHeader + "error: " + c.message + "\n", run.out) << describe(c.arguments);
        EXPECT_EQ("", run.err) << describe(c.arguments);
    }
}

TEST(TaskfindProgram, BadValuesOfAddedOptionsHaveTheOriginalForm) {
    // mkdtemp overwrites the X's in place, so this must be a writable array; afterwards it holds
    // the real path.
    char directory[] = "/tmp/taskfind-callers-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string badList = std::string(directory) + "/bad.txt";
    std::ofstream(badList) << "# scanners\nCT1\nTHIS-TITLE-IS-TOO-LONG\n";
    const std::string goodList = std::string(directory) + "/good.txt";
    std::ofstream(goodList) << "CT1\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // AE titles hold at most 16 characters, and "SEVENTEEN-LETTERS" has 17. "/dev/zero" never
    // ends, so that case also shows that reading stops at the size limit. The directory case is
    // followed by a good list, which must not hide the earlier bad value.
    const Case cases[] = {
        {{"--max-answers", "0", "104"}, "Invalid value for option --max-answers (underflow: 0)"},
        {{"--max-answers", "many", "104"}, "Invalid value for option --max-answers (many)"},
        {{"--cache", "--cache-mb", "0", "104"}, "Invalid value for option --cache-mb (underflow: 0)"},
        {{"--cache", "--cache-mb", "1048577", "104"}, "Invalid value for option --cache-mb (overflow: 1048577)"},
        {{"--allow-caller", "", "104"}, "Invalid value for option --allow-caller ()"},
        {{"--allow-caller", "CT1", "--allow-caller", "A\\B", "104"}, "Invalid value for option --allow-caller (A\\B)"},
        {{"--allow-caller", "SEVENTEEN-LETTERS", "104"}, "Invalid value for option --allow-caller (SEVENTEEN-LETTERS)"},
        {{"--allow-callers", badList, "104"},
         "Invalid value for option --allow-callers (" + badList + "): line 3: not an AE title: THIS-TITLE-IS-TOO-LONG"},
        {{"--allow-callers", std::string(directory) + "/none.txt", "104"},
         "Invalid value for option --allow-callers (" + std::string(directory) + "/none.txt): " + std::strerror(ENOENT)},
        {{"--allow-callers", "/dev/zero", "104"},
         "Invalid value for option --allow-callers (/dev/zero): larger than 1048576 bytes"},
        {{"--allow-callers", directory, "--allow-callers", goodList, "104"},
         "Invalid value for option --allow-callers (" + std::string(directory) + "): is a directory"},
        {{"--allow-callers", "", "104"}, "Invalid value for option --allow-callers ()"},
        {{"--http-port", "8080", "--http-address", "", "104"}, "Invalid value for option --http-address ()"},
        {{"--http-port", "8080", "--http-token-file", "", "104"}, "Invalid value for option --http-token-file ()"},
        // The TLS options' values are read before their files are looked at.
        {{"--tls-key", "", "--tls-cert", "x", "104"}, "Invalid value for option --tls-key ()"},
        {{"--tls-key", "k", "--tls-cert", "c", "--tls-min-version", "1.1", "104"},
         "Invalid value for option --tls-min-version (1.1)"},
        {{"--tls-key", "k", "--tls-cert", "c", "--tls-min-version", "", "104"},
         "Invalid value for option --tls-min-version ()"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = runTaskfind(c.arguments);
        EXPECT_EQ(1, run.exitCode) << describe(c.arguments);
        EXPECT_EQ(std::string(kNotice) + kHeader + "error: " + c.message + "\n", run.out) << describe(c.arguments);
    }
    // rmdir removes only an empty directory, so both files go first.
    std::remove(badList.c_str());
    std::remove(goodList.c_str());
    rmdir(directory);
}

TEST(TaskfindProgram, UnusableTlsSettingsExitOneNamingTheFile) {
    using tlstest::certificateFile;
    const std::string key = certificateFile("server.key"), cert = certificateFile("server.pem");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;  // the start of the error line's text
    };
    // The cases cover unreadable files, a key that belongs to another certificate, a key file
    // given where a certificate is expected, and options that lack their partners.
    const Case cases[] = {
        {{"--tls-key", certificateFile("missing.key"), "--tls-cert", cert, "104"},
         "cannot read TLS private key file " + certificateFile("missing.key") + ": No such file or directory"},
        {{"--tls-key", certificateFile("client.key"), "--tls-cert", cert, "104"},
         "TLS private key file " + certificateFile("client.key") + ": does not match the certificate in " + cert},
        {{"--tls-key", key, "--tls-cert", cert, "--tls-ca", certificateFile("missing-ca.pem"), "104"},
         "cannot read TLS CA file " + certificateFile("missing-ca.pem") + ": No such file or directory"},
        {{"--tls-key", key, "--tls-cert", key, "104"}, "no certificate in TLS certificate file " + key},
        {{"--tls-key", key, "104"}, "--tls-key and --tls-cert must be given together"},
        {{"--tls-ca", cert, "104"}, "--tls-ca and --tls-min-version need --tls-key and --tls-cert"},
    };
    // The second getline replaces the first line, the PEM "BEGIN" marker, with actual key text. It
    // must not be empty, because find would match an empty string at position 0 in any output.
    std::ifstream keyFile(key);
    std::string keyLine;
    std::getline(keyFile, keyLine);
    std::getline(keyFile, keyLine);  // the first line of key material
    ASSERT_FALSE(keyLine.empty());
    for (const Case& c : cases) {
        const ProgramRun run = runTaskfind(c.arguments);
        EXPECT_EQ(1, run.exitCode) << describe(c.arguments);
        // Only the start is compared, so further detail may follow the message. substr shortens to
        // what is there, so brief output fails the comparison instead of throwing.
        const std::string expected = std::string(kNotice) + kHeader + "error: " + c.message;
        EXPECT_EQ(expected, run.out.substr(0, expected.size())) << describe(c.arguments);
        // The program must not echo private key contents in its error output, even when the key
        // file was passed as the certificate.
        EXPECT_EQ(std::string::npos, run.out.find(keyLine)) << describe(c.arguments);
    }
}

// The command line itself is valid here, so the failure has its own exit code and output form: no
// header and no "error:" prefix, but two lines beginning with the program's name.
TEST(TaskfindProgram, MissingDatabaseDirectoryExitsTen) {
    const ProgramRun run = runTaskfind({"--database-path", "/nonexistent/taskfind-db", "104"});
    EXPECT_EQ(10, run.exitCode);
    EXPECT_EQ(std::string(kNotice) +
                  "taskfind: cannot access base worklist db directory\n"
                  "taskfind: /nonexistent/taskfind-db: " + std::strerror(ENOENT) + "\n",
              run.out);
}

}  // namespace

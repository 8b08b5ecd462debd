/*
 * Registers a server's TLS options, then copies the given values into the caller's TlsSettings and
 * checks that they fit together. A field whose option is absent keeps what the caller put there.
 * No file is opened here.
 */
#include "net/tls_options.h"

#include <string>

#include "foundation/command_line.h"
#include "foundation/console_application.h"

void defineServerTlsOptions(CommandLine& cmd) {
    cmd.addGroup("TLS options:", 21, 6);
    cmd.addOption("--tls-key", 1, "[f]ile: string", "private key (PEM); with --tls-cert the port\nspeaks TLS only");
    cmd.addOption("--tls-cert", 1, "[f]ile: string", "certificate (PEM), may be followed by its chain");
    cmd.addOption("--tls-ca", 1, "[f]ile: string",
                  "CA certificates (PEM): clients must present\na certificate that chains to one of them");
    cmd.addOption("--tls-min-version", 1, "[v]ersion: 1.2|1.3", "lowest TLS version accepted (default: 1.2)");
}

void evaluateServerTlsOptions(ConsoleApplication& app, CommandLine& cmd, TlsSettings& tls) {
    if (cmd.findOption("--tls-key")) app.checkText(cmd.getValue(tls.keyFile));
    if (cmd.findOption("--tls-cert")) app.checkText(cmd.getValue(tls.certFile));
    if (cmd.findOption("--tls-ca")) app.checkText(cmd.getValue(tls.caFile));
    if (cmd.findOption("--tls-min-version")) {
        std::string version;
        app.checkText(cmd.getValue(version));
        if (!parseTlsVersion(version, &tls.minVersion))
            app.printError(CommandLine::invalidValueMessage("--tls-min-version", version));
    }
    // Tests the settings, not the options found, so an empty file name counts as not given and a
    // name preset by the caller counts as given.
    const bool keyOrCert = !tls.keyFile.empty() || !tls.certFile.empty();
    if (keyOrCert && (tls.keyFile.empty() || tls.certFile.empty()))
        app.printError("--tls-key and --tls-cert must be given together");
    // The version is checked by option because tls.minVersion holds a value even when none was
    // given: an explicit 1.2 looks the same as the default.
    if (!keyOrCert && (!tls.caFile.empty() || cmd.findOption("--tls-min-version")))
        app.printError("--tls-ca and --tls-min-version need --tls-key and --tls-cert");
}

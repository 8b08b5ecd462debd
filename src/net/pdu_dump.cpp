// The debug dump of a received associate PDU.
#include <cstdio>
#include <ostream>

#include "foundation/console.h"
#include "net/pdu.h"

// Prints a PDU as a title line and rows of 16 hex bytes, stopping at kPduDumpLimit; the overload
// without a stream does the same on the console's output channel.
void dumpPDU(std::ostream& out, const char* title, const uint8_t* bytes, size_t length) {
    out << "PDU Type: " << title << " PDU Length: " << length << '\n';
    size_t shown = length;
    if (shown > kPduDumpLimit) {
        out << "Only dumping " << kPduDumpLimit << " bytes\n";
        shown = kPduDumpLimit;
    }
    // A null buffer still gets its title line, but no rows.
    if (bytes == nullptr) shown = 0;
    // One line of 16 bytes at a time: "  xx" per byte.
    char line[16 * 4 + 2];
    for (size_t start = 0; start < shown; start += 16) {
        size_t used = 0;
        for (size_t i = start; i < shown && i < start + 16; ++i)
            used += size_t(std::snprintf(line + used, sizeof line - used, "  %02x", unsigned(bytes[i])));
        // A shorter last row takes its newline from the final write below.
        if (shown - start >= 16) line[used++] = '\n';
        out.write(line, std::streamsize(used));
    }
    out << '\n';
}

void dumpPDU(const char* title, const uint8_t* bytes, size_t length) {
    ConsoleGuard out(ConsoleChannel::Output);
    dumpPDU(out.stream(), title, bytes, length);
}

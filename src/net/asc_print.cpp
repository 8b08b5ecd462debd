// The printed form of association parameters and presentation contexts.
#include <cstdio>

#include "data/dictionary/uid.h"
#include "net/asc_association.h"

namespace {

// A value outside the listed codes gets the default text, so callers can stream the result without
// a null check.
const char* resultText(uint8_t result) {
    switch (result) {
    case kContextAcceptance: return "(Accepted)";
    case kContextUserRejection: return "(User Rejection)";
    case kContextNoReason: return "(No Reason)";
    case kContextAbstractSyntaxNotSupported: return "(Abstract Syntax Not Supported)";
    case kContextTransferSyntaxesNotSupported: return "(Transfer Syntaxes Not Supported)";
    case kContextProposed: return "(Proposed)";
    default: return "(--Invalid Result/Reason--)";
    }
}

// The label brings its own colon and spacing, as no separator is added here. The flush pushes each
// finished line out at once instead of leaving it in the stream's buffer.
void line(std::ostream& stream, const char* label, const std::string& value) {
    stream << label << value << '\n';
    stream.flush();
}

// label + "=" + name when the UID has one, else label + the UID.
void uidLine(std::ostream& stream, const char* label, const std::string& uid) {
    const char* name = uidToName(uid.c_str());
    if (name != nullptr)
        stream << label << '=' << name << '\n';
    else
        stream << label << uid << '\n';
    stream.flush();
}

// An absent list and an empty one print differently: without a value the label is followed by "
// none", while an empty vector gives the bare label and no items.
void printExtendedNegotiation(std::ostream& stream, const char* label,
                              const std::optional<std::vector<ExtendedNegotiationItem>>& list) {
    if (!list) {
        line(stream, label, " none");
        return;
    }
    line(stream, label, "");
    for (const ExtendedNegotiationItem& item : *list) {
        const char* name = uidToName(item.sopClassUid.c_str());
        stream << "  =" << (name != nullptr ? name : "Unknown-UID") << " (" << item.sopClassUid << ")\n";
        stream << "    [";
        for (size_t i = 0; i < item.serviceClassAppInfo.size(); ++i) {
            // A byte value needs four characters and the terminator, so 8 is enough: 10 becomes
            // 0x0a and 255 becomes 0xff.
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", unsigned(item.serviceClassAppInfo[i]));
            // The separator goes before every byte but the first, so two bytes print as [0x01,
            // 0x00] and an item without bytes prints as [].
            if (i > 0) stream << ", ";
            stream << hex;
        }
        stream << "]\n";
        stream.flush();
    }
}

}  // namespace

void ASC_printPresentationContext(const PresentationContext& context, std::ostream& stream) {
    // The cast makes the ID print as a number, since a stream writes a uint8_t as a character.
    stream << "  Context ID:        " << unsigned(context.presentationContextID) << ' '
           << resultText(context.resultReason) << '\n';
    uidLine(stream, "    Abstract Syntax: ", context.abstractSyntax);
    line(stream, "    Proposed SCP/SCU Role: ", ASC_roleName(context.proposedRole));
    line(stream, "    Accepted SCP/SCU Role: ", ASC_roleName(context.acceptedRole));
    // The result decides which transfer syntaxes appear: an accepted context shows the one agreed
    // on, a context still proposed shows its whole list, and a rejected one shows neither.
    if (context.resultReason == kContextAcceptance)
        uidLine(stream, "    Accepted Transfer Syntax: ", context.acceptedTransferSyntax);
    if (context.resultReason == kContextProposed) {
        line(stream, "    Proposed Transfer Syntax(es):", "");
        // The count is a signed int, so zero or a negative value prints the heading alone. The
        // cast is there just for indexing.
        for (int i = 0; i < context.transferSyntaxCount; ++i)
            uidLine(stream, "      ", context.proposedTransferSyntaxes[size_t(i)]);
    }
}

void ASC_printParameters(AssociationParameters* params, std::ostream& stream) {
    // A null pointer prints nothing at all, not even the labels.
    if (params == nullptr) return;
    const DulServiceParameters& dul = params->dulParams;
    line(stream, "Our Implementation Class UID:    ", params->ourImplementationClassUid);
    line(stream, "Our Implementation Version Name: ", params->ourImplementationVersionName);
    line(stream, "Their Implementation Class UID:    ", params->theirImplementationClassUid);
    line(stream, "Their Implementation Version Name: ", params->theirImplementationVersionName);
    line(stream, "Application Context Name:    ", dul.applicationContextName);
    line(stream, "Calling Application Name:    ", dul.callingApTitle);
    line(stream, "Called Application Name:     ", dul.calledApTitle);
    line(stream, "Responding Application Name: ", dul.respondingApTitle);
    line(stream, "Our Max PDU Receive Size: ", std::to_string(params->ourMaxPDUReceiveSize));
    line(stream, "Their Max PDU Receive Size: ", std::to_string(params->theirMaxPDUReceiveSize));
    line(stream, "Presentation Contexts:", "");
    const int count = ASC_presentationContextCount(params);
    for (int position = 0; position < count; ++position) {
        // Declared inside the loop so that each position starts with a fresh object. Values from
        // the previous context cannot show up if the call below leaves a field unset.
        PresentationContext context;
        // A context with too many transfer syntaxes still prints what it has.
        (void)ASC_getPresentationContext(params, position, &context);
        ASC_printPresentationContext(context, stream);
    }
    printExtendedNegotiation(stream, "Requested Extended Negotiation:", dul.requestedExtendedNegotiation);
    printExtendedNegotiation(stream, "Accepted Extended Negotiation:", dul.acceptedExtendedNegotiation);
}

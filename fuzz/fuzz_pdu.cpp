// libFuzzer target for the PDU readers: the bytes are taken as one received
// PDU and run through what the upper layer does with a peer's bytes (the
// header check, then the associate parser, the P-DATA-TF PDV walk or the
// short-PDU body reader). A parsed associate PDU is streamed again and the
// result re-parsed: streaming a parsed PDU must be stable, and nothing may
// read or write outside the buffers involved.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "foundation/condition_codes.h"
#include "net/pdu.h"

namespace {

constexpr uint32_t kMaxReceivePdu = 16384;

void checkStreamRoundTrip(const AssociatePdu& parsed) {
    std::vector<uint8_t> first(associatePduWireLength(parsed));
    size_t written = 0;
    if (streamAssociatePDU(parsed, first.data(), first.size(), &written).bad()) return;
    if (written != first.size()) abort();
    AssociatePdu again;
    if (parseAssociate(first.data(), uint32_t(written - kPduHeaderLength), &again).bad()) abort();
    // Zero-length transfer syntaxes are not streamed, so a context may lose
    // its whole list on the way: then the second stream must refuse it.
    std::vector<uint8_t> second(associatePduWireLength(again));
    Condition cond = streamAssociatePDU(again, second.data(), second.size(), &written);
    if (cond.bad()) {
        if (cond != DUL_ListError) abort();
        return;
    }
    if (second != first) abort();
}

// Answers the parsed PDU the way an acceptor would, from texts the peer
// chose: whatever the builder accepts must stream to exactly the length it
// computed.
void checkAnswer(const AssociatePdu& parsed) {
    DulServiceParameters params;
    params.calledApTitle = parsed.calledAeTitle;
    params.callingApTitle = parsed.callingAeTitle;
    params.applicationContextName = parsed.applicationContext.text;
    params.maxPdu = parsed.userInfo.maxLength.maxLength;
    params.calledImplementationClassUid = parsed.userInfo.implementationClassUid.text;
    params.calledImplementationVersionName = parsed.userInfo.implementationVersionName.text;
    params.acceptedPresentationContexts.emplace();
    for (const PresentationContextItem& item : parsed.presentationContexts) {
        DulPresentationContext context;
        context.presentationContextId = item.contextId;
        context.abstractSyntax = item.abstractSyntax.text;
        context.result = item.result;
        if (!item.transferSyntaxes.empty()) context.acceptedTransferSyntax = item.transferSyntaxes.front().text;
        for (const RoleSelectionItem& role : parsed.userInfo.roleSelections)
            if (context.abstractSyntax == role.sopClassUid)
                context.acceptedRole = roleFromSelectionBytes(role.scuRole, role.scpRole);
        params.acceptedPresentationContexts->push_back(std::move(context));
    }
    if (!parsed.userInfo.extendedNegotiation.empty())
        params.acceptedExtendedNegotiation = parsed.userInfo.extendedNegotiation;
    AssociatePdu answer;
    if (constructAssociatePDU(params, kPduAssociateAc, &answer).bad()) return;
    std::vector<uint8_t> bytes(associatePduWireLength(answer));
    size_t written = 0;
    Condition cond = streamAssociatePDU(answer, bytes.data(), bytes.size(), &written);
    if (cond.bad()) {
        if (cond != DUL_ListError) abort();
        return;
    }
    if (written != size_t(answer.length) + kPduHeaderLength || written != bytes.size()) abort();
    AssociatePdu reread;
    if (parseAssociate(bytes.data(), answer.length, &reread).bad()) abort();
}

void readAssociate(const uint8_t* data, size_t size) {
    AssociatePdu pdu;
    if (parseAssociate(data, uint32_t(size - kPduHeaderLength), &pdu).good()) {
        checkStreamRoundTrip(pdu);
        checkAnswer(pdu);
    }
    std::ostringstream dump;
    dumpPDU(dump, "Associate Request", data, size);
}

void readPData(const uint8_t* body, uint32_t length) {
    uint32_t count = 0;
    if (countPDataPdvs(body, length, &count).bad()) return;
    // Walk the items as the PDV cursor does and touch every data byte.
    const uint8_t* item = body;
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < count; ++i) {
        DulPdv pdv;
        decodePdvItem(item, &pdv);
        for (uint32_t b = 0; b < pdv.fragmentLength; ++b) sink = sink ^ pdv.data[b];
        item = pdv.data + pdv.fragmentLength;
    }
    if (item != body + length) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    PduHeader header;
    if (decodePDUTCPHead(data, size, kMaxReceivePdu, &header).bad()) return 0;

    // Most mutations break the header's length; read the body with the
    // length as sent when it fits, and also with the length patched to the
    // input size, so the fuzzer reaches the item parsers either way.
    const size_t bodySize = size - kPduHeaderLength;
    std::vector<uint8_t> patched(data, data + size);
    patched[2] = uint8_t(bodySize >> 24);
    patched[3] = uint8_t(bodySize >> 16);
    patched[4] = uint8_t(bodySize >> 8);
    patched[5] = uint8_t(bodySize);

    switch (header.type) {
        case kPduAssociateRq:
        case kPduAssociateAc:
            readAssociate(data, size);
            if (header.length != bodySize) readAssociate(patched.data(), patched.size());
            break;
        case kPduPData:
            readPData(data + kPduHeaderLength, uint32_t(header.length <= bodySize ? header.length : bodySize));
            break;
        default: {
            ShortPdu pdu;
            // Only the bounds of the parse are under test, not its verdict.
            (void)parseShortPduBody(header.type, data + kPduHeaderLength,
                                    uint32_t(header.length <= bodySize ? header.length : bodySize), &pdu);
            break;
        }
    }
    return 0;
}

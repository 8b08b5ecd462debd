// libFuzzer target for association negotiation: the input is the body of
// an A-ASSOCIATE-RQ (the 6-byte PDU header is put in front of it, with the
// right length, so that every input reaches the item parsers). The request
// is received and negotiated as the server does, and the answer it writes
// must be a well-formed A-ASSOCIATE-AC (or an A-ASSOCIATE-RJ / A-ABORT)
// that answers only contexts the peer proposed, each accepted one with a
// transfer syntax the peer proposed for it.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_acceptor.h"
#include "net/pdu.h"

namespace {

void checkAnswer(const std::map<uint8_t, DulPresentationContext>& proposed) {
    const std::vector<uint8_t>& written = fuzz::exchange().written;
    if (written.size() < kPduHeaderLength) abort();
    const uint8_t type = written[0];
    if (type == kPduAssociateRj || type == kPduAbort) return;
    if (type != kPduAssociateAc) abort();
    const uint32_t length = (uint32_t(written[2]) << 24) | (uint32_t(written[3]) << 16) |
                            (uint32_t(written[4]) << 8) | written[5];
    if (size_t(length) + kPduHeaderLength != written.size()) abort();
    AssociatePdu answer;
    if (parseAssociate(written.data(), length, &answer).bad()) abort();
    for (const PresentationContextItem& item : answer.presentationContexts) {
        const auto request = proposed.find(item.contextId);
        if (request == proposed.end()) abort();
        if (item.result != kContextAcceptance) continue;
        if (item.transferSyntaxes.size() != 1) abort();
        bool offered = false;
        for (const std::string& syntax : request->second.proposedTransferSyntaxes)
            offered = offered || syntax == item.transferSyntaxes.front().text;
        if (!offered) abort();
    }
    destroyAssociatePDU(&answer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::Acceptor::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::vector<uint8_t> request(kPduHeaderLength + size);
    request[0] = kPduAssociateRq;
    request[2] = uint8_t(size >> 24);
    request[3] = uint8_t(size >> 16);
    request[4] = uint8_t(size >> 8);
    request[5] = uint8_t(size);
    if (size > 0) std::memcpy(request.data() + kPduHeaderLength, data, size);

    Association* association = fuzz::receiveRequest(request.data(), request.size());
    if (association == nullptr) return 0;
    std::map<uint8_t, DulPresentationContext> proposed;
    if (association->params->dulParams.requestedPresentationContexts)
        for (const DulPresentationContext& context : *association->params->dulParams.requestedPresentationContexts)
            proposed.emplace(context.presentationContextId, context);
    if (negotiatePresentationContexts(association).good()) {
        fuzz::exchange().written.clear();
        if (ASC_sendAssociationAC(association).good()) checkAnswer(proposed);
    }
    (void)ASC_sendAbort(association);
    (void)dropAssociation(&association);
    return 0;
}

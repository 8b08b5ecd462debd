// libFuzzer target for a peer's whole conversation with the server: the
// input is everything the peer sends on one connection. It is read through
// the real accept, the upper layer's read path and state machine (from a
// channel fed the input), answered with the server's acceptance policy and
// negotiation, and then served as the server serves an association:
// commands and data sets reassembled from P-DATA fragments, C-ECHO and
// C-FIND over a database directory with one worklist file, N-CREATE and
// N-SET of performed procedure steps (linked to that file), release and
// abort. What the server writes is kept and dropped.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_acceptor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::Acceptor::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    Association* association = fuzz::receiveRequest(data, size);
    if (association == nullptr) return 0;
    std::string context;
    if (ASC_readApplicationContextName(association->params.get(), &context).bad() ||
        context != "1.2.840.10008.3.1.1.1") {
        (void)refuseAssociation(&association, RefuseReason::BadAppContext);
        return 0;
    }
    if (negotiatePresentationContexts(association).bad() || ASC_sendAssociationAC(association).bad()) {
        (void)ASC_sendAbort(association);
        (void)dropAssociation(&association);
        return 0;
    }
    association->maxDataSetBytes = serverSettings.maxQueryBytes;
    association->maxDataSetElements = kMaxQueryElements;
    (void)serveAssociation(&association);
    fuzz::Acceptor::instance().resetWorklist();
    return 0;
}

// Association parameters and the presentation context decisions.
#include <new>
#include <string>

#include "data/dictionary/uid.h"
#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "net/asc_association.h"

namespace {

// Only the tail is lost, so a cut title, address or UID keeps its start. The limit counts bytes,
// and text must not be null: callers that take optional arguments test them first.
std::string cut(const char* text, size_t limit) {
    std::string value(text);
    if (value.size() > limit) value.resize(limit);
    return value;
}

// Serves both the requested and the accepted list. A list that was never made and an ID that is
// not in it both give null. The result points into the vector, so it holds only until that list
// grows.
DulPresentationContext* findContext(std::optional<std::vector<DulPresentationContext>>& list, uint8_t id) {
    if (!list) return nullptr;
    for (DulPresentationContext& context : *list)
        if (context.presentationContextId == id) return &context;
    return nullptr;
}

// Copies a requested context for a caller; tooMany is the text when it
// proposes more transfer syntaxes than a copy holds.
Condition copyContext(const DulPresentationContext& source, PresentationContext* context, const char* tooMany) {
    // The plain fields are filled before the size check below, so a failed copy still names its
    // context and result while its transfer syntax count stays as the caller set it.
    context->presentationContextID = source.presentationContextId;
    context->resultReason = source.result;
    context->proposedRole = ASC_mapRole(uint32_t(source.proposedRole));
    context->acceptedRole = ASC_mapRole(uint32_t(source.acceptedRole));
    context->abstractSyntax = source.abstractSyntax;
    // A context refused after an acceptance keeps the old transfer syntax text in the requested
    // list, so the text is copied only while the result says accepted.
    if (source.result == kContextAcceptance) context->acceptedTransferSyntax = source.acceptedTransferSyntax;
    if (source.proposedTransferSyntaxes.size() > size_t(kAscMaxTransferSyntaxes))
        return makeCondition(kModuleNet, NetCode::ASC_CodingError, ConditionStatus::Error, tooMany);
    context->proposedTransferSyntaxes = source.proposedTransferSyntaxes;
    context->transferSyntaxCount = int(source.proposedTransferSyntaxes.size());
    return EC_Normal;
}

// The accepted-list entry with the ID, appended (and the list created)
// when there is none.
DulPresentationContext* acceptedEntry(DulServiceParameters& dul, uint8_t id) {
    // Keeps the accepted list at one entry per ID: a second decision on a context rewrites the
    // first instead of adding a second answer. The append may move the accepted list's elements,
    // but not those of the requested list, which is why the callers' pointer to the requested
    // context survives this call.
    DulPresentationContext* entry = findContext(dul.acceptedPresentationContexts, id);
    if (entry != nullptr) return entry;
    if (!dul.acceptedPresentationContexts) dul.acceptedPresentationContexts.emplace();
    entry = &dul.acceptedPresentationContexts->emplace_back();
    entry->presentationContextId = id;
    return entry;
}

}  // namespace

// Goes through the cases rather than a cast, so that a number outside 0 to 3 cannot become a
// ScRole without an enumerator. 7, for example, gives Default.
ScRole ASC_mapRole(uint32_t role) {
    switch (role) {
    case 1: return ScRole::SCU;
    case 2: return ScRole::SCP;
    case 3: return ScRole::SCUSCP;
    default: return ScRole::Default;
    }
}

const char* ASC_roleName(ScRole role) {
    switch (role) {
    case ScRole::Default: return "Default";
    case ScRole::SCU: return "SCU";
    case ScRole::SCP: return "SCP";
    case ScRole::SCUSCP: return "SCP/SCU";
    }
    // Reached only by a value that is none of the enumerators, which a cast can produce.
    return "Unknown";
}

// The caller's pointer is set to null first and to the new object last, so it does not show a
// half-filled one. The result is freed with ASC_freeAssociationParameters unless an association
// takes it over.
Condition ASC_createAssociationParameters(AssociationParameters** params, int32_t maxReceivePDUSize) {
    if (params == nullptr) return ASC_NullKey;
    *params = nullptr;
    AssociationParameters* created = new (std::nothrow) AssociationParameters;
    if (created == nullptr) return EC_MemoryExhausted;
    DulServiceParameters& dul = created->dulParams;
    dul.callingImplementationClassUid = created->ourImplementationClassUid;
    dul.callingImplementationVersionName = created->ourImplementationVersionName;
    dul.applicationContextName = UID_StandardApplicationContext;
    // Placeholder texts: ASC_putAPTitles and ASC_putPresentationAddresses replace just those they
    // are given, so one that is not set stays as written here.
    dul.callingApTitle = "calling AP Title";
    dul.calledApTitle = "called AP Title";
    dul.respondingApTitle = "resp AP Title";
    dul.callingPresentationAddress = "calling Presentation Address";
    dul.calledPresentationAddress = "called Presentation Address";

    int32_t size = maxReceivePDUSize;
    // Evenness comes first, the minimum second: 16385 becomes 16384, while 4095 becomes 4094 and
    // is then raised to 4096, with both warnings. A negative odd size also passes here (-1 % 2 is
    // -1, not 0) and ends at the minimum. The lowest int32_t is even, so the subtraction cannot
    // overflow.
    if (size % 2 != 0) {
        errorLine("ASSOC: Warning: PDV receive length " + std::to_string(size) + " is odd (using " +
             std::to_string(size - 1) + ")");
        size -= 1;
    }
    if (size < int32_t(kDulMinMaxPdu)) {
        errorLine("ASC_createAssociationParameters: Warning: maxReceivePDUSize " + std::to_string(size) +
             " too small (using " + std::to_string(kDulMinMaxPdu) + ")");
        size = int32_t(kDulMinMaxPdu);
    }
    // The upper layer gets the same corrected value as our own field. It is positive by now, so
    // the cast to unsigned keeps it.
    created->ourMaxPDUReceiveSize = size;
    dul.maxPdu = uint32_t(size);
    created->theirMaxPDUReceiveSize = 0;
    dul.useSecureLayer = false;
    *params = created;
    return EC_Normal;
}

// Deleting a null pointer does nothing and the caller's pointer is cleared, so a second call with
// the same variable is harmless.
Condition ASC_freeAssociationParameters(AssociationParameters** params) {
    if (params == nullptr) return EC_Normal;
    delete *params;
    *params = nullptr;
    return EC_Normal;
}

// Each title is handled alone: a null argument keeps the title already stored, so one can be
// changed without repeating the others.
Condition ASC_putAPTitles(AssociationParameters* params, const char* calling, const char* called,
                          const char* responding) {
    if (params == nullptr) return ASC_NullKey;
    if (calling != nullptr) params->dulParams.callingApTitle = cut(calling, kDulMaxTitleLength);
    if (called != nullptr) params->dulParams.calledApTitle = cut(called, kDulMaxTitleLength);
    if (responding != nullptr) params->dulParams.respondingApTitle = cut(responding, kDulMaxTitleLength);
    return EC_Normal;
}

// Hands out copies, which stay valid after the parameters are freed. A null output is skipped.
Condition ASC_readAPTitles(AssociationParameters* params, std::string* calling, std::string* called,
                           std::string* responding) {
    if (params == nullptr) return ASC_NullKey;
    if (calling != nullptr) *calling = params->dulParams.callingApTitle;
    if (called != nullptr) *called = params->dulParams.calledApTitle;
    if (responding != nullptr) *responding = params->dulParams.respondingApTitle;
    return EC_Normal;
}

Condition ASC_putPresentationAddresses(AssociationParameters* params, const char* calling, const char* called) {
    if (params == nullptr) return ASC_NullKey;
    if (calling != nullptr) params->dulParams.callingPresentationAddress = cut(calling, kDulMaxPresentationAddress);
    if (called != nullptr) params->dulParams.calledPresentationAddress = cut(called, kDulMaxPresentationAddress);
    return EC_Normal;
}

Condition ASC_readPresentationAddresses(AssociationParameters* params, std::string* calling, std::string* called) {
    if (params == nullptr) return ASC_NullKey;
    if (calling != nullptr) *calling = params->dulParams.callingPresentationAddress;
    if (called != nullptr) *called = params->dulParams.calledPresentationAddress;
    return EC_Normal;
}

Condition ASC_readApplicationContextName(AssociationParameters* params, std::string* name) {
    if (params == nullptr || name == nullptr) return ASC_NullKey;
    *name = params->dulParams.applicationContextName;
    return EC_Normal;
}

// Only stores the wish. No connection is touched here, so it has to be set before the connection
// is made.
Condition ASC_setSecureLayer(AssociationParameters* params, bool flag) {
    if (params == nullptr) return ASC_NullKey;
    params->dulParams.useSecureLayer = flag;
    return EC_Normal;
}

Condition ASC_addPresentationContext(AssociationParameters* params, uint8_t presentationContextID,
                                     const char* abstractSyntax, const char* const* transferSyntaxes,
                                     int transferSyntaxCount, ScRole proposedRole) {
    // A null list with a count of 0 passes this test and is reported by the next one as a missing
    // transfer syntax.
    if (params == nullptr || abstractSyntax == nullptr || (transferSyntaxes == nullptr && transferSyntaxCount > 0))
        return ASC_NullKey;
    if (transferSyntaxCount < 1) return ASC_MissingTransferSyntax;
    auto& list = params->dulParams.requestedPresentationContexts;
    if (!list) list.emplace();
    // The ID is the key of every later lookup, and findContext stops at the first match, so a
    // second context with the same ID could never be reached.
    if (findContext(list, presentationContextID) != nullptr) return ASC_BadPresentationContextId;
    // Built aside and appended at the end, so the list never holds a context without its transfer
    // syntaxes.
    DulPresentationContext context;
    context.presentationContextId = presentationContextID;
    context.abstractSyntax = cut(abstractSyntax, kDulMaxUidLength);
    for (int i = 0; i < transferSyntaxCount; ++i)
        context.proposedTransferSyntaxes.push_back(cut(transferSyntaxes[i], kDulMaxUidLength));
    context.proposedRole = proposedRole;
    context.result = kContextProposed;
    list->push_back(std::move(context));
    return EC_Normal;
}

// 0 without parameters or without a list, so a loop over the positions simply does not run.
int ASC_presentationContextCount(AssociationParameters* params) {
    if (params == nullptr || !params->dulParams.requestedPresentationContexts) return 0;
    return int(params->dulParams.requestedPresentationContexts->size());
}

int ASC_acceptedContextCount(AssociationParameters* params) {
    if (params == nullptr || !params->dulParams.acceptedPresentationContexts) return 0;
    // The accepted list also holds the answers of refused contexts, so its size is not the count:
    // three decided contexts with one refused give 2.
    int count = 0;
    for (const DulPresentationContext& context : *params->dulParams.acceptedPresentationContexts)
        if (context.result == kContextAcceptance) ++count;
    return count;
}

// The output is reset before the position is checked, so after a bad position it holds the
// defaults and nothing from an earlier call.
Condition ASC_getPresentationContext(AssociationParameters* params, int position, PresentationContext* context) {
    if (params == nullptr || context == nullptr) return ASC_NullKey;
    *context = PresentationContext();
    const auto& list = params->dulParams.requestedPresentationContexts;
    // The sign is tested before the cast, since a negative position would turn into a huge size_t
    // and be judged by its wrapped value.
    if (!list || position < 0 || size_t(position) >= list->size())
        return makeConditionF(kModuleNet, NetCode::ASC_BadPresentationContextPosition, ConditionStatus::Error,
                              "ASC Bad presentation context position: %d", position);
    return copyContext((*list)[size_t(position)], context,
                       "ASC Coding error in ASC_getPresentationContext: too many transfer syntaxes");
}

namespace {

// Shared by the two lookups below, so that both report the same failure with the same text.
constexpr const char kFindTooMany[] = "ASC Coding error in ASC_findAcceptedPresentationContext: too many transfer syntaxes";

}  // namespace

Condition ASC_findAcceptedPresentationContext(AssociationParameters* params, uint8_t presentationContextID,
                                              PresentationContext* context) {
    if (params == nullptr || context == nullptr) return ASC_NullKey;
    const DulPresentationContext* found =
        findContext(params->dulParams.requestedPresentationContexts, presentationContextID);
    // An unknown ID and a context that is refused or undecided give the same condition. The
    // requested list is enough to tell, because the mark functions write each result there too.
    // The caller's context is still untouched at this point.
    if (found == nullptr || found->result != kContextAcceptance) return ASC_BadPresentationContextId;
    *context = PresentationContext();
    return copyContext(*found, context, kFindTooMany);
}

Condition ASC_findAcceptedTransferSyntax(AssociationParameters* params, uint8_t presentationContextID,
                                         const std::string** transferSyntax) {
    if (params == nullptr || transferSyntax == nullptr) return ASC_NullKey;
    const DulPresentationContext* found =
        findContext(params->dulParams.requestedPresentationContexts, presentationContextID);
    if (found == nullptr || found->result != kContextAcceptance) return ASC_BadPresentationContextId;
    // As the copy would refuse it.
    if (found->proposedTransferSyntaxes.size() > size_t(kAscMaxTransferSyntaxes))
        return makeCondition(kModuleNet, NetCode::ASC_CodingError, ConditionStatus::Error, kFindTooMany);
    *transferSyntax = &found->acceptedTransferSyntax;
    // The pointer handed out leads into the requested list: appending a context may move it, and
    // marking this context accepted again rewrites the text behind it.
    return EC_Normal;
}

// Records the decision twice, in the requested context and in its accepted-list entry, and the two
// must agree: the lookups read the first, ASC_acceptedContextCount and the repeated passes below
// read the second. The transfer syntax is taken as given; matching it against the proposed ones is
// the caller's part.
Condition ASC_markContextAccepted(AssociationParameters* params, uint8_t presentationContextID,
                                  const char* transferSyntax, ScRole acceptedRole) {
    if (params == nullptr || transferSyntax == nullptr) return ASC_NullKey;
    DulServiceParameters& dul = params->dulParams;
    DulPresentationContext* requested = findContext(dul.requestedPresentationContexts, presentationContextID);
    if (requested == nullptr) return ASC_BadPresentationContextId;
    const ScRole role = ASC_mapRole(uint32_t(acceptedRole));
    requested->acceptedTransferSyntax = cut(transferSyntax, kDulMaxUidLength);
    requested->result = kContextAcceptance;
    requested->acceptedRole = role;

    DulPresentationContext* accepted = acceptedEntry(dul, presentationContextID);
    accepted->result = kContextAcceptance;
    accepted->abstractSyntax = requested->abstractSyntax;
    accepted->proposedRole = requested->proposedRole;
    accepted->acceptedTransferSyntax = requested->acceptedTransferSyntax;
    accepted->acceptedRole = role;
    return EC_Normal;
}

// Overwrites an earlier acceptance as well, in both lists. A caller that wants to keep accepted
// contexts has to test for them first, as ASC_acceptContextsForTransferSyntax does.
Condition ASC_markContextRefused(AssociationParameters* params, uint8_t presentationContextID, uint8_t reason) {
    if (params == nullptr) return ASC_NullKey;
    DulServiceParameters& dul = params->dulParams;
    DulPresentationContext* requested = findContext(dul.requestedPresentationContexts, presentationContextID);
    if (requested == nullptr) return ASC_BadPresentationContextId;
    requested->result = reason;

    DulPresentationContext* accepted = acceptedEntry(dul, presentationContextID);
    accepted->result = reason;
    accepted->abstractSyntax = requested->abstractSyntax;
    // The answer of a refused context still names a transfer syntax.
    accepted->acceptedTransferSyntax = UID_LittleEndianImplicitTransferSyntax;
    return EC_Normal;
}

Condition ASC_acceptContextsForTransferSyntax(AssociationParameters* params, const char* transferSyntax,
                                              const char* const* abstractSyntaxes, int abstractSyntaxCount,
                                              ScRole acceptedRole) {
    if (params == nullptr || transferSyntax == nullptr || (abstractSyntaxes == nullptr && abstractSyntaxCount > 0))
        return ASC_NullKey;
    // Marking changes contexts in place and appends to the accepted list only, so this count and
    // the positions hold for the whole loop.
    const int count = ASC_presentationContextCount(params);
    for (int position = 0; position < count; ++position) {
        // A context proposing more than a copy holds is refused as a
        // context; the others go on.
        if ((*params->dulParams.requestedPresentationContexts)[size_t(position)].proposedTransferSyntaxes.size() >
            size_t(kAscMaxTransferSyntaxes)) {
            Condition cond = ASC_markContextRefused(
                params, (*params->dulParams.requestedPresentationContexts)[size_t(position)].presentationContextId,
                kContextTransferSyntaxesNotSupported);
            if (cond.bad()) return cond;
            continue;
        }
        PresentationContext context;
        Condition cond = ASC_getPresentationContext(params, position, &context);
        if (cond.bad()) return cond;
        bool abstractMatched = false;
        bool transferMatched = false;
        // The search goes on after an abstract syntax matched without the transfer syntax, and
        // ends once both match. The two flags are kept apart because they choose the refusal
        // reason below.
        for (int a = 0; a < abstractSyntaxCount && !transferMatched; ++a) {
            if (context.abstractSyntax != abstractSyntaxes[a]) continue;
            abstractMatched = true;
            for (const std::string& proposed : context.proposedTransferSyntaxes)
                if (proposed == transferSyntax) transferMatched = true;
        }
        if (transferMatched) {
            // Also replaces an acceptance from an earlier call, which
            // ASC_acceptContextsByPreference relies on to move a context to a better transfer
            // syntax.
            cond = ASC_markContextAccepted(params, context.presentationContextID, transferSyntax, acceptedRole);
        } else {
            // No match in this call may still follow a decision of an earlier one, which the
            // accepted list remembers.
            const DulPresentationContext* answer =
                findContext(params->dulParams.acceptedPresentationContexts, context.presentationContextID);
            if (answer != nullptr && answer->result == kContextAcceptance) continue;  // accepted before
            // Reason 4 sticks across calls. If one call knows the abstract syntax but not the
            // transfer syntax, the context gets 4; a later call for other abstract syntaxes alone
            // would give 3 and hide that the abstract syntax is supported.
            const bool transferRefused =
                abstractMatched || (answer != nullptr && answer->result == kContextTransferSyntaxesNotSupported);
            cond = ASC_markContextRefused(params, context.presentationContextID,
                                          transferRefused ? kContextTransferSyntaxesNotSupported
                                                          : kContextAbstractSyntaxNotSupported);
        }
        // A failure ends the loop at once; contexts decided before it keep their results.
        if (cond.bad()) return cond;
    }
    return EC_Normal;
}

// With preferences T0, T1, T2 and a context proposing T2 and T0, the pass for T2 accepts T2, the
// pass for T1 leaves that alone, and the pass for T0 replaces it with T0. The order in which the
// peer proposed them plays no part. With no transfer syntaxes no pass runs, and every context
// keeps the result it had.
Condition ASC_acceptContextsByPreference(AssociationParameters* params, const char* const* abstractSyntaxes,
                                         int abstractSyntaxCount, const char* const* transferSyntaxes,
                                         int transferSyntaxCount, ScRole acceptedRole) {
    // The least preferred first: each later pass overrides with a better one.
    for (int i = transferSyntaxCount - 1; i >= 0; --i) {
        Condition cond = ASC_acceptContextsForTransferSyntax(params, transferSyntaxes[i], abstractSyntaxes,
                                                             abstractSyntaxCount, acceptedRole);
        if (cond.bad()) return cond;
    }
    return EC_Normal;
}

// Building the in-memory A-ASSOCIATE-RQ/AC from the service parameters.
#include <cstring>
#include <new>
#include <ostream>

#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "foundation/switches.h"
#include "net/pdu.h"

namespace {

// Turns service parameters into an AssociatePdu record, for a request or an answer depending on
// the type byte. constructAssociatePDU checks its arguments, empties the record and hands it to
// buildAssociate, which fills titles, application context, presentation contexts and user
// information in that order and stops at the first bad Condition. The make functions set an item's
// length without its 4-byte header, and the enclosing level adds header and content to its own
// sum. Sums of nested items run in types wider than 16 bits and are compared with kItemLengthLimit
// before they are narrowed.
constexpr uint32_t kItemLengthLimit = 0xffff;

Condition illegalServiceParameter(const char* what) {
    return makeConditionF(kModuleNet, NetCode::DUL_IllegalServiceParameter, ConditionStatus::Error,
                          "Illegal service parameter: %s", what);
}

Condition copyTitle(const std::string& title, char* target, const char* what) {
    // Refusing a title over kPduMaxTitleLength keeps the copy and its terminator inside target,
    // which needs one byte more than that limit.
    if (title.empty() || title.size() > kPduMaxTitleLength) return illegalServiceParameter(what);
    std::memcpy(target, title.data(), title.size());
    target[title.size()] = '\0';
    return EC_Normal;
}

// A UID or name to be written: 1..64 characters.
Condition checkUid(const std::string& text) {
    if (text.empty() || text.size() > kPduMaxUidLength) return illegalServiceParameter(text.c_str());
    return EC_Normal;
}

// Relies on checkUid for the limit of 64, so the length fits its 16-bit field and the terminator
// lands at text[64] at the latest. When the check fails, the item stays untouched.
Condition makeUidItem(uint8_t type, const std::string& text, UidItem* item) {
    Condition cond = checkUid(text);
    if (cond.bad()) return cond;
    item->type = type;
    item->reserved = 0;
    item->length = uint16_t(text.size());
    std::memcpy(item->text, text.data(), text.size());
    item->text[text.size()] = '\0';
    return EC_Normal;
}

// A 17-character UID takes 4 + 17 = 21 bytes in its parent, since length leaves out the item's own
// header.
uint32_t uidItemSize(const UidItem& item) { return uint32_t(kItemHeaderLength) + item.length; }

Condition makePresentationContextItem(uint8_t pduType, const DulPresentationContext& context,
                                      PresentationContextItem* item) {
    item->type = pduType == kPduAssociateRq ? kItemPresentationContextRq : kItemPresentationContextAc;
    item->contextId = context.presentationContextId;
    item->result = context.result;
    // Starts with the four bytes in front of the sub-items: context ID, result and two reserved
    // bytes. With 17-character UIDs, a request with one transfer syntax comes to 4 + 21 + 21 = 46.
    uint32_t length = 4;
    if (pduType == kPduAssociateRq) {
        Condition cond = makeUidItem(kSubItemAbstractSyntax, context.abstractSyntax, &item->abstractSyntax);
        if (cond.bad()) return cond;
        length += uidItemSize(item->abstractSyntax);
        item->transferSyntaxes.reserve(context.proposedTransferSyntaxes.size());
        for (const std::string& syntax : context.proposedTransferSyntaxes) {
            item->transferSyntaxes.emplace_back();
            cond = makeUidItem(kSubItemTransferSyntax, syntax, &item->transferSyntaxes.back());
            if (cond.bad()) return cond;
            length += uidItemSize(item->transferSyntaxes.back());
        }
    } else {
        // A refused context also carries its (default) transfer syntax, so
        // every AC item has exactly one.
        item->transferSyntaxes.emplace_back();
        Condition cond =
            makeUidItem(kSubItemTransferSyntax, context.acceptedTransferSyntax, &item->transferSyntaxes.back());
        if (cond.bad()) return cond;
        length += uidItemSize(item->transferSyntaxes.back());
    }
    // A long list of proposed syntaxes can push the sum over 16 bits: with 64-character UIDs, 962
    // of them give 65488, and one more gives 65556, which is refused instead of wrapping.
    if (length > kItemLengthLimit) return DUL_IllegalPduLength;
    item->length = uint16_t(length);
    return EC_Normal;
}

Condition makeRoleSelection(const DulPresentationContext& context, ScRole role, RoleSelectionItem* item) {
    Condition cond = checkUid(context.abstractSyntax);
    if (cond.bad()) return cond;
    item->type = kSubItemRoleSelection;
    // The extra 4 are the two-byte UID length in front of the UID and the two role bytes behind
    // it, so a 25-character UID gives 29.
    item->length = uint16_t(context.abstractSyntax.size() + 4);
    std::memcpy(item->sopClassUid, context.abstractSyntax.data(), context.abstractSyntax.size());
    item->sopClassUid[context.abstractSyntax.size()] = '\0';
    roleSelectionBytes(role, &item->scuRole, &item->scpRole);
    return EC_Normal;
}

Condition makeUserInfo(const DulServiceParameters& params, uint8_t pduType, UserInfoItem* info) {
    const bool request = pduType == kPduAssociateRq;
    info->type = kItemUserInfo;
    info->maxLength.type = kSubItemMaxLength;
    info->maxLength.length = 4;
    info->maxLength.maxLength = params.maxPdu;
    // The sum of the sub-items with their headers, starting with 0x51.
    uint32_t length = uint32_t(kItemHeaderLength) + 4;

    const std::string& classUid = request ? params.callingImplementationClassUid : params.calledImplementationClassUid;
    Condition cond = makeUidItem(kSubItemImplementationClassUid, classUid, &info->implementationClassUid);
    if (cond.bad()) return cond;
    length += uidItemSize(info->implementationClassUid);

    const std::string& versionName =
        request ? params.callingImplementationVersionName : params.calledImplementationVersionName;
    // The version name is optional: an empty one adds no sub-item and nothing to the sum, whereas
    // an empty class UID has already failed the call above.
    if (!versionName.empty()) {
        cond = makeUidItem(kSubItemImplementationVersionName, versionName, &info->implementationVersionName);
        if (cond.bad()) return cond;
        length += uidItemSize(info->implementationVersionName);
    }

    const auto& contexts = request ? params.requestedPresentationContexts : params.acceptedPresentationContexts;
    if (contexts) {
        for (const DulPresentationContext& context : *contexts) {
            const ScRole role = request ? context.proposedRole : context.acceptedRole;
            // A context with the default role gets no sub-item, so roleSelections can be shorter
            // than the context list and must be matched by UID, not by index.
            if (role == ScRole::Default) continue;
            info->roleSelections.emplace_back();
            cond = makeRoleSelection(context, role, &info->roleSelections.back());
            if (cond.bad()) return cond;
            length += uint32_t(kItemHeaderLength) + info->roleSelections.back().length;
        }
    }

    const auto& negotiation = request ? params.requestedExtendedNegotiation : params.acceptedExtendedNegotiation;
    if (negotiation) {
        info->extendedNegotiation.reserve(negotiation->size());
        for (const ExtendedNegotiationItem& source : *negotiation) {
            cond = checkUid(source.sopClassUid);
            if (cond.bad()) return cond;
            const size_t itemLength = source.sopClassUid.size() + source.serviceClassAppInfo.size() + 2;
            // Tested before the cast to uint16_t below, which would drop the upper bits of a
            // larger size. The 2 is the field for the UID's length: 25 characters and 6
            // information bytes make 33.
            if (itemLength > kItemLengthLimit) return DUL_IllegalPduLength;
            // The copy brings the UID and the application information along; type, reserved byte
            // and both lengths are then set here, so values the caller left in those fields have
            // no effect.
            ExtendedNegotiationItem item = source;
            item.type = kSubItemExtendedNegotiation;
            item.reserved = 0;
            item.itemLength = uint16_t(itemLength);
            item.sopClassUidLength = uint16_t(source.sopClassUid.size());
            info->extendedNegotiation.push_back(std::move(item));
            length += uint32_t(kItemHeaderLength + itemLength);
        }
    }

    // Sub-items that fit one by one can still be too long together, so the sum is tested as well.
    if (length > kItemLengthLimit) return DUL_IllegalPduLength;
    info->length = uint16_t(length);
    return EC_Normal;
}

Condition buildAssociate(const DulServiceParameters& params, uint8_t type, AssociatePdu* pdu) {
    pdu->type = type;
    pdu->protocolVersion = 1;
    // Counts what follows the 6-byte PDU header, beginning with the protocol version and two
    // reserved bytes. The two titles and reserved3 bring it to the fixed 68 bytes.
    uint32_t length = 4;

    Condition cond = copyTitle(params.calledApTitle, pdu->calledAeTitle, "Called AP Title");
    if (cond.bad()) return cond;
    cond = copyTitle(params.callingApTitle, pdu->callingAeTitle, "Calling AP Title");
    if (cond.bad()) return cond;
    length += 2 * kPduMaxTitleLength + sizeof pdu->reserved3;

    cond = makeUidItem(kItemApplicationContext, params.applicationContextName, &pdu->applicationContext);
    if (cond.bad()) return cond;
    length += uidItemSize(pdu->applicationContext);

    if (dulDebugPduConstruction)
        outputLine(type == kPduAssociateRq ? "Constructing Associate RQ PDU" : "Constructing Associate AC PDU");

    const auto& contexts =
        type == kPduAssociateRq ? params.requestedPresentationContexts : params.acceptedPresentationContexts;
    if (contexts) {
        // Sized once in advance, so item i of the record belongs to context i of the parameters.
        pdu->presentationContexts.resize(contexts->size());
        for (size_t i = 0; i < contexts->size(); ++i) {
            cond = makePresentationContextItem(type, (*contexts)[i], &pdu->presentationContexts[i]);
            if (cond.bad()) return cond;
            length += uint32_t(kItemHeaderLength) + pdu->presentationContexts[i].length;
        }
    }

    cond = makeUserInfo(params, type, &pdu->userInfo);
    if (cond.bad()) return cond;
    length += uint32_t(kItemHeaderLength) + pdu->userInfo.length;

    pdu->length = length;
    return EC_Normal;
}

}  // namespace

Condition constructAssociatePDU(const DulServiceParameters& params, uint8_t type, AssociatePdu* pdu) {
    if (pdu == nullptr || (type != kPduAssociateRq && type != kPduAssociateAc)) return EC_IllegalParameter;
    // The make functions append to the record's lists, so leftovers of an earlier build have to go
    // first. When a later step fails, the record holds whatever was filled by then.
    destroyAssociatePDU(pdu);
    try {
        return buildAssociate(params, type, pdu);
    } catch (const std::bad_alloc&) {
        return EC_MemoryExhausted;
    }
}

// SCUSCP and Default both end in 1/1 through the default branch; makeUserInfo filters Default out
// before it gets here.
void roleSelectionBytes(ScRole role, uint8_t* scuRole, uint8_t* scpRole) {
    switch (role) {
        case ScRole::SCU: *scuRole = 1, *scpRole = 0; break;
        case ScRole::SCP: *scuRole = 0, *scpRole = 1; break;
        default: *scuRole = 1, *scpRole = 1; break;
    }
}

// Reverses the pairs that roleSelectionBytes writes: 1/0 gives SCU, 0/1 gives SCP and 1/1 gives
// SCUSCP. Default cannot be recovered, as it shares 1/1 with SCUSCP.
ScRole roleFromSelectionBytes(uint8_t scuRole, uint8_t scpRole) {
    if (scuRole == scpRole) return ScRole::SCUSCP;
    return scuRole == 1 ? ScRole::SCU : ScRole::SCP;
}

// Assigning a fresh record drops the contents of the lists and leaves the PDU ready for reuse;
// null is accepted.
void destroyAssociatePDU(AssociatePdu* pdu) {
    if (pdu != nullptr) *pdu = AssociatePdu();
}

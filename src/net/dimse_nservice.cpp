// The performer's N-CREATE and N-SET responses and their status detail.
#include "net/dimse_nservice.h"

#include "data/dictionary/tag_keys.h"
#include "data/dictionary/uid.h"
#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "net/dimse_exchange.h"

namespace {

// The N-services' responses share one record (NGetRSP).
Condition sendResponse(Association* association, uint8_t presID, DimseCommand command, uint16_t messageID,
                       const char* sopClass, const std::string& instanceUid, uint16_t status,
                       DcmDataset* statusDetail) {
    DimseMessage message;
    message.CommandField = command;
    // The command field tells which union member is valid, so command must be a response whose
    // record is NGetRSP: N-GET, N-SET, N-CREATE or N-DELETE. The N-ACTION and N-EVENT-REPORT
    // responses carry a type ID as well and have records of their own.
    NGetRSP& rsp = message.msg.NGetRSP;
    rsp.MessageIDBeingRespondedTo = messageID;
    boundedTextCopy(rsp.AffectedSOPClassUID, sopClass, sizeof rsp.AffectedSOPClassUID);
    rsp.opts = DimseOpt::AffectedSOPClassUID;
    // With an empty UID the bit stays clear, which marks the field as absent, so the response
    // names no instance.
    if (!instanceUid.empty()) {
        boundedTextCopy(rsp.AffectedSOPInstanceUID, instanceUid.c_str(), sizeof rsp.AffectedSOPInstanceUID);
        rsp.opts |= DimseOpt::AffectedSOPInstanceUID;
    }
    rsp.Status = status;
    rsp.DataSetType = DataSetNull;
    return sendMessage(association, presID, &message, statusDetail, nullptr);
}

void printSopClass(FILE* file, const char* label, const char* uid) {
    // The "=" in the output marks a dictionary name, so it can be told from a raw UID.
    const char* name = uidToName(uid);
    // A UID without a name is shown as it is.
    if (name != nullptr)
        std::fprintf(file, "  %s: =%s\n", label, name);
    else
        std::fprintf(file, "  %s: %s\n", label, uid);
}

}  // namespace

// The instance UID is a separate argument because an N-CREATE-RQ may leave it to the performer to
// assign. The request's own UID is not used as a fallback: an empty instanceUid omits it even when
// the request had one.
Condition sendNCreateResponse(Association* association, uint8_t presID, const NCreateRQ& request, uint16_t status,
                              const std::string& instanceUid, DcmDataset* statusDetail) {
    return sendResponse(association, presID, DIMSE_N_CREATE_RSP, request.MessageID, request.AffectedSOPClassUID,
                        instanceUid, status, statusDetail);
}

// The response record has only affected UIDs, so the requested class and instance are passed in
// their place.
Condition sendNSetResponse(Association* association, uint8_t presID, const NSetRQ& request, uint16_t status,
                           DcmDataset* statusDetail) {
    return sendResponse(association, presID, DIMSE_N_SET_RSP, request.MessageID, request.RequestedSOPClassUID,
                        request.RequestedSOPInstanceUID, status, statusDetail);
}

// Null has two meanings here: there was nothing to report, or building the detail failed. Both let
// the caller answer with the bare status.
std::unique_ptr<DcmDataset> makeNServiceStatusDetail(const std::vector<DcmTagId>& attributes,
                                                     const std::string& errorComment, uint16_t errorId) {
    if (attributes.empty() && errorComment.empty() && errorId == 0) return nullptr;
    auto detail = std::make_unique<DcmDataset>();
    Condition cond = EC_Normal;
    if (!attributes.empty()) {
        std::vector<uint16_t> list;
        // Each tag takes two values, group then element. Tags (0010,0010) and (0010,0020) become
        // 0010,0010,0010,0020, and the count passed on is 4, not 2.
        list.reserve(attributes.size() * 2);
        for (DcmTagId tag : attributes) {
            list.push_back(tag.group());
            list.push_back(tag.element());
        }
        cond = addAttributeList(detail.get(), DCM_AttributeIdentifierList, list.data(), int(list.size()));
    }
    // A failed step skips the later ones and discards the whole detail, including elements already
    // added.
    if (cond.good() && !errorComment.empty()) {
        // Error Comment holds at most 64 characters, so an 80-character text loses its last 16.
        // addString takes a writable buffer, hence the copy of the const argument.
        std::string comment = errorComment.substr(0, 64);
        cond = addString(detail.get(), DCM_ErrorComment, &comment[0], false);
    }
    if (cond.good() && errorId != 0) cond = addUS(detail.get(), DCM_ErrorID, errorId);
    // The status alone still answers the request when the detail cannot be built.
    if (cond.bad()) return nullptr;
    return detail;
}

const char* nServiceStatusText(uint16_t status) {
    switch (status) {
    case 0x0000: return "Success";
    case 0x0105: return "Failure: No Such Attribute";
    case 0x0106: return "Failure: Invalid Attribute Value";
    case 0x0107: return "Warning: Attribute List Error";
    case 0x0110: return "Failure: Processing Failure";
    case 0x0111: return "Failure: Duplicate SOP Instance";
    case 0x0112: return "Failure: No Such SOP Instance";
    case 0x0116: return "Warning: Attribute Value Out Of Range";
    case 0x0117: return "Failure: Invalid SOP Instance";
    case 0x0118: return "Failure: No Such SOP Class";
    case 0x0120: return "Failure: Missing Attribute";
    case 0x0121: return "Failure: Missing Attribute Value";
    case 0x0122: return "Failure: SOP Class Not Supported";
    case 0x0211: return "Failure: Unrecognized Operation";
    case 0x0213: return "Failure: Resource Limitation";
    default: break;
    }
    // The longest text is 22 characters plus the NUL, as in "Unknown Status: 0xc001", so it fits.
    // Two unknown statuses formatted in one call would share this buffer and show the same text.
    thread_local char unknown[32];
    std::snprintf(unknown, sizeof unknown, "Unknown Status: 0x%x", unsigned(status));
    return unknown;
}

void printNCreateRequest(FILE* file, const NCreateRQ& request) {
    if (file == nullptr) return;
    std::fprintf(file, "N-Create RQ: MsgID: %d\n", int(request.MessageID));
    printSopClass(file, "AffectedSOPClassUID", request.AffectedSOPClassUID);
    // The UID is optional in an N-CREATE-RQ; an element that was sent but is empty also prints as
    // (none).
    if ((request.opts & DimseOpt::AffectedSOPInstanceUID) != 0 && request.AffectedSOPInstanceUID[0] != '\0')
        std::fprintf(file, "  AffectedSOPInstanceUID: %s\n", request.AffectedSOPInstanceUID);
    else
        std::fprintf(file, "  AffectedSOPInstanceUID: (none)\n");
    std::fprintf(file, "  Data Set: %s\n", request.DataSetType == DataSetNull ? "Not Present" : "Present");
}

void printNSetRequest(FILE* file, const NSetRQ& request) {
    if (file == nullptr) return;
    std::fprintf(file, "N-Set RQ: MsgID: %d\n", int(request.MessageID));
    printSopClass(file, "RequestedSOPClassUID", request.RequestedSOPClassUID);
    // An N-SET-RQ record has no opts, so the UID is printed without a presence test.
    std::fprintf(file, "  RequestedSOPInstanceUID: %s\n", request.RequestedSOPInstanceUID);
    std::fprintf(file, "  Data Set: %s\n", request.DataSetType == DataSetNull ? "Not Present" : "Present");
}

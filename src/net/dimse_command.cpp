// Command sets: building a command dataset from a DimseMessage and parsing
// a received one back. The records are described by tables of fields, so
// building and parsing walk the same description.
#include <cctype>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "data/tree/element_factory.h"
#include "data/dictionary/tag_keys.h"
#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "net/dimse_message.h"

namespace {

// The kind decides which C++ type lies at a field's offset and which element helper moves it.
// Priority travels as a US value but is stored as DimsePriority. UID and AE are both char arrays
// and differ in their maximum length on parsing. AttributeList is a pointer with a count.
enum class FieldKind { US, UID, AE, Priority, AttributeList };

// One record field beyond the common header. optBit 0: required.
struct FieldLayout {
    DcmTagId tag;
    FieldKind kind;
    // Counted in bytes from the start of the record. Records are members of one union and so begin
    // at the same address, which lets fieldAt add the offset to the union itself.
    size_t offset;
    // A nonzero bit belongs to the record's opts. Building reads it to decide whether to send the
    // field, and parsing sets it when the field was received.
    uint32_t optBit;
};

// The largest size_t marks a missing member, because 0 is a valid offset. It must be tested for
// before it reaches fieldAt.
constexpr size_t kNone = size_t(-1);

// Describes the header that the table-driven records have in common, plus the table of their
// remaining fields. Requests and responses differ in the ID element they carry and in whether they
// have a status.
struct RecordLayout {
    DimseCommand command;
    bool request;
    size_t idOffset;           // MessageID or MessageIDBeingRespondedTo
    size_t dataSetTypeOffset;
    // Holds kNone in requests, so it may be used only after checking that request is false.
    size_t statusOffset;       // responses
    size_t optsOffset;         // kNone without opts
    const FieldLayout* fields;
    size_t fieldCount;
};

// The kind argument is a bare enumerator name. offsetof ties each entry to the record's real
// layout, so reordering members in a record needs no change here.
#define F(record, name, tag, kind, bit) FieldLayout{tag, FieldKind::kind, offsetof(record, name), bit}

// The first three fields are always sent and must be present on receipt. The two move originator
// fields depend on opts, each on its own bit, so either can occur without the other.
const FieldLayout kCStoreRQ[] = {
    F(CStoreRQ, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, 0),
    F(CStoreRQ, Priority, DCM_Priority, Priority, 0),
    F(CStoreRQ, AffectedSOPInstanceUID, DCM_AffectedSOPInstanceUID, UID, 0),
    F(CStoreRQ, MoveOriginatorApplicationEntityTitle, DCM_MoveOriginatorApplicationEntityTitle, AE,
      DimseOpt::MoveOriginatorAETitle),
    F(CStoreRQ, MoveOriginatorMessageID, DCM_MoveOriginatorMessageID, US, DimseOpt::MoveOriginatorID),
};
const FieldLayout kCStoreRSP[] = {
    F(CStoreRSP, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, DimseOpt::AffectedSOPClassUID),
    F(CStoreRSP, AffectedSOPInstanceUID, DCM_AffectedSOPInstanceUID, UID, DimseOpt::AffectedSOPInstanceUID),
};
const FieldLayout kCGetRQ[] = {
    F(CGetRQ, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, 0),
    F(CGetRQ, Priority, DCM_Priority, Priority, 0),
};
// Also serves C-MOVE-RSP, see kRecords. The offsets are taken from CGetRSP, so CMoveRSP has to
// keep these members and opts bits in step with it.
const FieldLayout kCGetRSP[] = {
    F(CGetRSP, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, DimseOpt::AffectedSOPClassUID),
    F(CGetRSP, NumberOfRemainingSuboperations, DCM_NumberOfRemainingSuboperations, US,
      DimseOpt::NumberOfRemainingSuboperations),
    F(CGetRSP, NumberOfCompletedSuboperations, DCM_NumberOfCompletedSuboperations, US,
      DimseOpt::NumberOfCompletedSuboperations),
    F(CGetRSP, NumberOfFailedSuboperations, DCM_NumberOfFailedSuboperations, US,
      DimseOpt::NumberOfFailedSuboperations),
    F(CGetRSP, NumberOfWarningSuboperations, DCM_NumberOfWarningSuboperations, US,
      DimseOpt::NumberOfWarningSuboperations),
};
const FieldLayout kCFindRQ[] = {
    F(CFindRQ, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, 0),
    F(CFindRQ, Priority, DCM_Priority, Priority, 0),
};
const FieldLayout kCFindRSP[] = {
    F(CFindRSP, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, DimseOpt::AffectedSOPClassUID),
};
const FieldLayout kCMoveRQ[] = {
    F(CMoveRQ, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, 0),
    F(CMoveRQ, Priority, DCM_Priority, Priority, 0),
    F(CMoveRQ, MoveDestination, DCM_MoveDestination, AE, 0),
};
const FieldLayout kCEchoRQ[] = {
    F(CEchoRQ, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, 0),
};
const FieldLayout kCEchoRSP[] = {
    F(CEchoRSP, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, DimseOpt::AffectedSOPClassUID),
};
const FieldLayout kNEventReportRQ[] = {
    F(NEventReportRQ, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, 0),
    F(NEventReportRQ, AffectedSOPInstanceUID, DCM_AffectedSOPInstanceUID, UID, 0),
    F(NEventReportRQ, EventTypeID, DCM_EventTypeID, US, 0),
};
const FieldLayout kNEventReportRSP[] = {
    F(NEventReportRSP, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, DimseOpt::AffectedSOPClassUID),
    F(NEventReportRSP, AffectedSOPInstanceUID, DCM_AffectedSOPInstanceUID, UID, DimseOpt::AffectedSOPInstanceUID),
    F(NEventReportRSP, EventTypeID, DCM_EventTypeID, US, DimseOpt::EventTypeID),
};
// These entries have no optional bits because the record is registered without opts. The attribute
// list is still allowed to be absent on receipt, which parseField handles by its kind.
const FieldLayout kNGetRQ[] = {
    F(NGetRQ, RequestedSOPClassUID, DCM_RequestedSOPClassUID, UID, 0),
    F(NGetRQ, RequestedSOPInstanceUID, DCM_RequestedSOPInstanceUID, UID, 0),
    F(NGetRQ, AttributeIdentifierList, DCM_AttributeIdentifierList, AttributeList, 0),
};
// N-GET-RSP, N-SET-RSP, N-CREATE-RSP, N-DELETE-RSP.
const FieldLayout kNGetRSP[] = {
    F(NGetRSP, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, DimseOpt::AffectedSOPClassUID),
    F(NGetRSP, AffectedSOPInstanceUID, DCM_AffectedSOPInstanceUID, UID, DimseOpt::AffectedSOPInstanceUID),
};
// N-SET-RQ, N-DELETE-RQ.
const FieldLayout kNSetRQ[] = {
    F(NSetRQ, RequestedSOPClassUID, DCM_RequestedSOPClassUID, UID, 0),
    F(NSetRQ, RequestedSOPInstanceUID, DCM_RequestedSOPInstanceUID, UID, 0),
};
const FieldLayout kNActionRQ[] = {
    F(NActionRQ, RequestedSOPClassUID, DCM_RequestedSOPClassUID, UID, 0),
    F(NActionRQ, RequestedSOPInstanceUID, DCM_RequestedSOPInstanceUID, UID, 0),
    F(NActionRQ, ActionTypeID, DCM_ActionTypeID, US, 0),
};
const FieldLayout kNActionRSP[] = {
    F(NActionRSP, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, DimseOpt::AffectedSOPClassUID),
    F(NActionRSP, AffectedSOPInstanceUID, DCM_AffectedSOPInstanceUID, UID, DimseOpt::AffectedSOPInstanceUID),
    F(NActionRSP, ActionTypeID, DCM_ActionTypeID, US, DimseOpt::ActionTypeID),
};
// The instance UID may be left out of a create request. That optional field is why this request is
// registered with RQ_OPTS.
const FieldLayout kNCreateRQ[] = {
    F(NCreateRQ, AffectedSOPClassUID, DCM_AffectedSOPClassUID, UID, 0),
    F(NCreateRQ, AffectedSOPInstanceUID, DCM_AffectedSOPInstanceUID, UID, DimseOpt::AffectedSOPInstanceUID),
};

#undef F

// For requests without opts. Their field tables must use optBit 0 throughout: parseRecord would
// otherwise set a bit at offset kNone, far outside the message.
#define RQ(cmd, record, fields) \
    RecordLayout{cmd, true, offsetof(record, MessageID), offsetof(record, DataSetType), kNone, kNone, fields, \
               sizeof(fields) / sizeof(FieldLayout)}
#define RQ_OPTS(cmd, record, fields)                                                                         \
    RecordLayout{cmd, true, offsetof(record, MessageID), offsetof(record, DataSetType), kNone,                \
               offsetof(record, opts), fields, sizeof(fields) / sizeof(FieldLayout)}
// Responses are expected to have both Status and opts, so a record lacking either does not compile
// with this macro.
#define RSP(cmd, record, fields)                                                                             \
    RecordLayout{cmd, false, offsetof(record, MessageIDBeingRespondedTo), offsetof(record, DataSetType),       \
               offsetof(record, Status), offsetof(record, opts), fields, sizeof(fields) / sizeof(FieldLayout)}

// One entry per command, except C-CANCEL-RQ, which buildRecord and parseRecord handle by hand.
// Where a field table is shared, as kNGetRSP is by four responses, its offsets come from a single
// record type. They fit the others only while those place the same members at the same offsets.
const RecordLayout kRecords[] = {
    RQ_OPTS(DIMSE_C_STORE_RQ, CStoreRQ, kCStoreRQ),
    RSP(DIMSE_C_STORE_RSP, CStoreRSP, kCStoreRSP),
    RQ(DIMSE_C_GET_RQ, CGetRQ, kCGetRQ),
    RSP(DIMSE_C_GET_RSP, CGetRSP, kCGetRSP),
    RQ(DIMSE_C_FIND_RQ, CFindRQ, kCFindRQ),
    RSP(DIMSE_C_FIND_RSP, CFindRSP, kCFindRSP),
    RQ(DIMSE_C_MOVE_RQ, CMoveRQ, kCMoveRQ),
    RSP(DIMSE_C_MOVE_RSP, CMoveRSP, kCGetRSP),
    RQ(DIMSE_C_ECHO_RQ, CEchoRQ, kCEchoRQ),
    RSP(DIMSE_C_ECHO_RSP, CEchoRSP, kCEchoRSP),
    RQ(DIMSE_N_EVENT_REPORT_RQ, NEventReportRQ, kNEventReportRQ),
    RSP(DIMSE_N_EVENT_REPORT_RSP, NEventReportRSP, kNEventReportRSP),
    RQ(DIMSE_N_GET_RQ, NGetRQ, kNGetRQ),
    RSP(DIMSE_N_GET_RSP, NGetRSP, kNGetRSP),
    RQ(DIMSE_N_SET_RQ, NSetRQ, kNSetRQ),
    RSP(DIMSE_N_SET_RSP, NSetRSP, kNGetRSP),
    RQ(DIMSE_N_ACTION_RQ, NActionRQ, kNActionRQ),
    RSP(DIMSE_N_ACTION_RSP, NActionRSP, kNActionRSP),
    RQ_OPTS(DIMSE_N_CREATE_RQ, NCreateRQ, kNCreateRQ),
    RSP(DIMSE_N_CREATE_RSP, NCreateRSP, kNGetRSP),
    RQ(DIMSE_N_DELETE_RQ, NDeleteRQ, kNSetRQ),
    RSP(DIMSE_N_DELETE_RSP, NDeleteRSP, kNGetRSP),
};

#undef RQ
#undef RQ_OPTS
#undef RSP

// Returns null for an unknown command and also for C-CANCEL-RQ, so callers that accept a cancel
// must test for it first.
const RecordLayout* findRecord(uint32_t command) {
    for (const RecordLayout& layout : kRecords)
        if (layout.command == command) return &layout;
    return nullptr;
}

// Typed access to a record field at its offset inside the union.
template <class T>
T& fieldAt(DimseMessage* msg, size_t offset) {
    // The offset is in bytes, hence the step through uint8_t. Nothing checks T: it must be the
    // member's declared type, and the offset must come from the layout that belongs to the current
    // CommandField.
    return *reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(&msg->msg) + offset);
}
template <class T>
const T& fieldAt(const DimseMessage* msg, size_t offset) {
    return *reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(&msg->msg) + offset);
}

std::string tagName(DcmTagId tag) { return DcmTag(tag).tagName(); }

// The step text names the helper that failed. The tag prints in hex without leading zeros, so
// (0000,0002) appears as (0,2).
Condition buildFailed(const char* step, DcmTagId tag) {
    return makeConditionF(kModuleNet, NetCode::DIMSE_BuildFailed, ConditionStatus::Error,
                          "DIMSE: Command Build Failed: %s: Element: (%x,%x) %s", step, unsigned(tag.group()),
                          unsigned(tag.element()), tagName(tag).c_str());
}

Condition parseFailed(const char* step, DcmTagId tag) {
    return makeConditionF(kModuleNet, NetCode::DIMSE_ParseFailed, ConditionStatus::Error,
                          "DIMSE: Command Parse Failed: %s: Element: (%x,%x) %s", step, unsigned(tag.group()),
                          unsigned(tag.element()), tagName(tag).c_str());
}

// Stands in for whatever cause the getter reported, so a required element that is unreadable or
// too long gives the same message as an absent one.
Condition requiredMissing(DcmTagId tag) {
    return makeConditionF(kModuleNet, NetCode::DIMSE_ParseFailed, ConditionStatus::Error,
                          "DIMSE: Command Parse Failed: Element: (%x,%x) %s", unsigned(tag.group()),
                          unsigned(tag.element()), tagName(tag).c_str());
}

// Removes isspace() characters at both ends, in place.
void trimInPlace(char* text) {
    // For " 1.2 " the length is 5, start becomes 1 and length 4, so three characters move to the
    // front and the terminator goes to index 3. Text of spaces alone ends with start equal to
    // length and becomes empty.
    size_t length = std::strlen(text);
    size_t start = 0;
    while (start < length && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    while (length > start && std::isspace(static_cast<unsigned char>(text[length - 1]))) --length;
    // Source and target overlap in the same buffer, which memmove allows and memcpy does not.
    std::memmove(text, text + start, length - start);
    text[length - start] = '\0';
}

// The top-level element with the key, or null. Command sets are flat.
DcmElement* findElement(DcmDataset* dataset, DcmTagId tag) {
    DcmSearchStack stack;
    if (dataset->findTag(tag, stack, SearchMode::FromHere, false).bad()) return nullptr;
    DcmObject* found = stack.top();
    // The cast is made only for a leaf. A container found under the key is treated as if the
    // element were absent.
    return found != nullptr && found->isLeafNode() ? static_cast<DcmElement*>(found) : nullptr;
}

// A new element of the tag's dictionary VR inserted in place of an equal
// tag; null on any failure.
template <class Put>
bool insertNew(DcmDataset* dataset, DcmTagId tag, Put put) {
    DcmElement* element = nullptr;
    if (newElementForTag(element, DcmTag(tag), 0).bad() || element == nullptr) return false;
    // The value is set before the insert, so a failed put leaves the dataset as it was. Until the
    // insert succeeds the element belongs to this function and is deleted on failure; afterwards
    // the dataset owns it.
    if (put(element).bad() || dataset->insert(element, true).bad()) {
        delete element;
        return false;
    }
    return true;
}

// The C-STORE-RSP may repeat the request's padded instance UID.
bool storeRspKeepsPadding(const DimseMessage* msg, const FieldLayout& field) {
    // Both bits are needed: one asks for the padding to be kept, the other says there was a
    // trailing space. Either alone sends the UID without padding.
    const uint32_t both = DimseOpt::StoreRSPKeepPadding | DimseOpt::StoreRSPTrailingSpace;
    // The command is compared first, because CStoreRSP may be read from the union only when it is
    // the active record.
    return msg->CommandField == DIMSE_C_STORE_RSP && field.tag == DCM_AffectedSOPInstanceUID &&
           (msg->msg.CStoreRSP.opts & both) == both;
}

// The message is not const because addString trims text in place, so building can shorten UID and
// AE fields inside the message itself.
Condition buildField(DimseMessage* msg, DcmDataset* dataset, const FieldLayout& field) {
    switch (field.kind) {
    case FieldKind::US: return addUS(dataset, field.tag, fieldAt<uint16_t>(msg, field.offset));
    case FieldKind::Priority:
        return addUS(dataset, field.tag, uint16_t(fieldAt<DimsePriority>(msg, field.offset)));
    case FieldKind::UID:
    case FieldKind::AE: {
        char* text = &fieldAt<char>(msg, field.offset);
        if (storeRspKeepsPadding(msg, field)) {
            // kDimseUidSize includes the terminator, so one extra byte makes room for the space
            // even after a UID of full length. The space goes into this copy and the message keeps
            // its text; passing true stops addString from trimming it off again.
            char padded[kDimseUidSize + 1];
            std::snprintf(padded, sizeof padded, "%s ", text);
            return addString(dataset, field.tag, padded, true);
        }
        return addString(dataset, field.tag, text, false);
    }
    // Goes straight to NGetRQ rather than through the offset, because the list needs its count as
    // well. The kind may therefore appear only in the N-GET-RQ table.
    case FieldKind::AttributeList:
        return addAttributeList(dataset, field.tag, msg->msg.NGetRQ.AttributeIdentifierList,
                                msg->msg.NGetRQ.ListCount);
    }
    return DIMSE_BadCommandType;
}

Condition buildRecord(DimseMessage* msg, DcmDataset* dataset) {
    // A cancel has no message ID of its own and names just the request it ends. It gets three
    // elements here, without the group length that other commands start with.
    if (msg->CommandField == DIMSE_C_CANCEL_RQ) {
        Condition cond = addUS(dataset, DCM_CommandField, uint16_t(DIMSE_C_CANCEL_RQ));
        if (cond.good())
            cond = addUS(dataset, DCM_MessageIDBeingRespondedTo, msg->msg.CCancelRQ.MessageIDBeingRespondedTo);
        if (cond.good()) cond = addUS(dataset, DCM_DataSetType, uint16_t(msg->msg.CCancelRQ.DataSetType));
        return cond;
    }
    const RecordLayout* layout = findRecord(msg->CommandField);
    if (layout == nullptr)
        return makeConditionF(kModuleNet, DIMSE_BadCommandType.code(), ConditionStatus::Error,
                              "DIMSE_buildCmdObject: Invalid Command Message: 0x%x", unsigned(msg->CommandField));
    // The length is entered as 0 and this function does not update it. Each later step runs only
    // while cond is good, so the first failure is the one returned.
    Condition cond = addUL(dataset, DCM_CommandGroupLength, 0);
    if (cond.good()) cond = addUS(dataset, DCM_CommandField, uint16_t(msg->CommandField));
    if (cond.good())
        cond = addUS(dataset, layout->request ? DCM_MessageID : DCM_MessageIDBeingRespondedTo,
                     fieldAt<uint16_t>(msg, layout->idOffset));
    if (cond.good())
        cond = addUS(dataset, DCM_DataSetType, uint16_t(fieldAt<DimseDataSetType>(msg, layout->dataSetTypeOffset)));
    if (cond.good() && !layout->request) cond = addUS(dataset, DCM_Status, fieldAt<uint16_t>(msg, layout->statusOffset));
    // Without an opts member no bit counts as set, and only required fields would be sent.
    const uint32_t opts = layout->optsOffset == kNone ? 0 : fieldAt<uint32_t>(msg, layout->optsOffset);
    for (size_t i = 0; i < layout->fieldCount && cond.good(); ++i) {
        const FieldLayout& field = layout->fields[i];
        // A C-STORE-RQ with just the MoveOriginatorID bit set, for example, sends the originator's
        // message ID and skips its AE title, whatever that buffer holds.
        if (field.optBit != 0 && (opts & field.optBit) == 0) continue;
        cond = buildField(msg, dataset, field);
    }
    return cond;
}

// Reads and removes the header elements into the record.
Condition parseHeader(DimseMessage* msg, DcmDataset* dataset, const RecordLayout* layout, uint16_t* commandField) {
    // Each value is stored only after its element was read and deleted. On failure the elements
    // already taken are gone from the dataset, so the same dataset cannot be parsed a second time.
    Condition cond = getAndDeleteUS(dataset, DCM_CommandField, commandField);
    uint16_t value = 0;
    if (cond.good())
        cond = getAndDeleteUS(dataset, layout->request ? DCM_MessageID : DCM_MessageIDBeingRespondedTo, &value);
    if (cond.good()) fieldAt<uint16_t>(msg, layout->idOffset) = value;
    if (cond.good()) cond = getAndDeleteUS(dataset, DCM_DataSetType, &value);
    // Values other than DataSetNull are folded into DataSetPresent, so the record holds one of two
    // values whatever number was sent.
    if (cond.good())
        fieldAt<DimseDataSetType>(msg, layout->dataSetTypeOffset) = value == DataSetNull ? DataSetNull : DataSetPresent;
    if (cond.good() && !layout->request) {
        cond = getAndDeleteUS(dataset, DCM_Status, &value);
        if (cond.good()) fieldAt<uint16_t>(msg, layout->statusOffset) = value;
    }
    return cond;
}

// One field; *present tells whether an optional one was there.
Condition parseField(DimseMessage* msg, DcmDataset* dataset, const FieldLayout& field, bool* present) {
    const bool optional = field.optBit != 0;
    Condition cond = EC_Normal;
    switch (field.kind) {
    case FieldKind::US:
    case FieldKind::Priority: {
        uint16_t value = 0;
        cond = optional ? getAndDeleteUSOpt(dataset, field.tag, &value) : getAndDeleteUS(dataset, field.tag, &value);
        // The record is written only after a good read. An absent optional field keeps the zero
        // that clear() left there.
        if (cond.good() && field.kind == FieldKind::US) fieldAt<uint16_t>(msg, field.offset) = value;
        if (cond.good() && field.kind == FieldKind::Priority)
            fieldAt<DimsePriority>(msg, field.offset) = DimsePriority(value);
        break;
    }
    case FieldKind::UID:
    case FieldKind::AE: {
        // The limit leaves out the terminator, for which getString needs one more byte in the
        // buffer.
        const int maxLength = field.kind == FieldKind::UID ? kDimseUidSize - 1 : kDimseTitleSize - 1;
        char* buffer = &fieldAt<char>(msg, field.offset);
        bool endsInSpace = false;
        cond = optional ? getAndDeleteStringOpt(dataset, field.tag, buffer, maxLength, &endsInSpace)
                        : getAndDeleteString(dataset, field.tag, buffer, maxLength, &endsInSpace);
        // getString trims the text, so this bit is the one record that the UID was padded. The
        // command test comes before the write because opts lies at this place only in a CStoreRQ.
        if (cond.good() && endsInSpace && msg->CommandField == DIMSE_C_STORE_RQ &&
            field.tag == DCM_AffectedSOPInstanceUID)
            msg->msg.CStoreRQ.opts |= DimseOpt::StoreRQInstanceUIDHadSpace;
        break;
    }
    case FieldKind::AttributeList:
        // Optional on receipt; the list stays empty without the element or
        // with one that cannot be read.
        (void)getAndDeleteAttributeList(dataset, field.tag, &msg->msg.NGetRQ.AttributeIdentifierList,
                                  &msg->msg.NGetRQ.ListCount);
        // Returns without touching *present, which the caller set to false.
        return EC_Normal;
    }
    *present = cond.good();
    // A failed read of an optional field is no error, whether the element is absent, malformed or
    // too long: *present is false and parsing goes on.
    return optional ? EC_Normal : cond;
}

// Expects a cleared message whose CommandField is already set, as DIMSE_parseCmdObject leaves it.
// That field chooses the layout, and the command element is then read again and compared with it.
Condition parseRecord(DimseMessage* msg, DcmDataset* dataset) {
    uint16_t command = 0;
    if (msg->CommandField == DIMSE_C_CANCEL_RQ) {
        Condition cond = getAndDeleteUS(dataset, DCM_CommandField, &command);
        uint16_t value = 0;
        if (cond.good()) cond = getAndDeleteUS(dataset, DCM_MessageIDBeingRespondedTo, &value);
        if (cond.good()) msg->msg.CCancelRQ.MessageIDBeingRespondedTo = value;
        if (cond.good()) cond = getAndDeleteUS(dataset, DCM_DataSetType, &value);
        if (cond.good()) msg->msg.CCancelRQ.DataSetType = value == DataSetNull ? DataSetNull : DataSetPresent;
        // A wrong command is reported only after the other elements have been read, so a missing
        // element gives its own message first.
        if (cond.good() && command != DIMSE_C_CANCEL_RQ) cond = DIMSE_ParseFailed;
        return cond;
    }
    const RecordLayout* layout = findRecord(msg->CommandField);
    if (layout == nullptr)
        return makeConditionF(kModuleNet, DIMSE_BadCommandType.code(), ConditionStatus::Error,
                              "DIMSE_parseCmdObject: Invalid Command Message: 0x%x", unsigned(msg->CommandField));
    Condition cond = parseHeader(msg, dataset, layout, &command);
    if (cond.bad()) return cond;
    if (command != layout->command) return DIMSE_ParseFailed;
    for (size_t i = 0; i < layout->fieldCount; ++i) {
        const FieldLayout& field = layout->fields[i];
        bool present = false;
        cond = parseField(msg, dataset, field, &present);
        if (cond.bad()) return cond;
        // The optBit test also keeps kNone away from fieldAt for records without opts. The bit is
        // or-ed in so that a flag set by parseField, such as StoreRQInstanceUIDHadSpace, survives.
        if (present && field.optBit != 0) fieldAt<uint32_t>(msg, layout->optsOffset) |= field.optBit;
    }
    return cond;
}

}  // namespace

// Zero bytes give empty strings, cleared opts and a null attribute list, which clear() can later
// delete without harm.
DimseMessage::DimseMessage() { std::memset(static_cast<void*>(&msg), 0, sizeof msg); }

// The union is zeroed before assigning, because the assignment starts with clear(), and that may
// delete the list pointer it finds.
DimseMessage::DimseMessage(const DimseMessage& other) : DimseMessage() { *this = other; }

DimseMessage& DimseMessage::operator=(const DimseMessage& other) {
    // Without this test clear() would wipe the source before it is copied.
    if (this == &other) return *this;
    clear();
    CommandField = other.CommandField;
    std::memcpy(static_cast<void*>(&msg), &other.msg, sizeof msg);
    if (CommandField == DIMSE_N_GET_RQ) {
        // The byte copy above also took the other message's pointer. It is dropped before the
        // allocation, so that if new throws, two messages do not end up deleting one list.
        msg.NGetRQ.AttributeIdentifierList = nullptr;
        const int count = other.msg.NGetRQ.ListCount;
        if (other.msg.NGetRQ.AttributeIdentifierList != nullptr && count > 0) {
            msg.NGetRQ.AttributeIdentifierList = new uint16_t[size_t(count)];
            std::memcpy(msg.NGetRQ.AttributeIdentifierList, other.msg.NGetRQ.AttributeIdentifierList,
                        size_t(count) * sizeof(uint16_t));
        } else {
            // Keeps the pair consistent: a null list has a count of 0, even if the source held a
            // count without a list or a negative one.
            msg.NGetRQ.ListCount = 0;
        }
    }
    return *this;
}

DimseMessage::~DimseMessage() { clear(); }

// CommandField tells whether the union holds an owned list, so the delete must come before the
// field is reset. For the same reason, changing the CommandField of an N-GET-RQ directly would
// leak its list.
void DimseMessage::clear() {
    if (CommandField == DIMSE_N_GET_RQ) delete[] msg.NGetRQ.AttributeIdentifierList;
    CommandField = DIMSE_NOTHING;
    std::memset(static_cast<void*>(&msg), 0, sizeof msg);
}

// The cancel is named separately because it has no entry in kRecords.
bool isKnownCommand(uint32_t commandField) {
    return commandField == DIMSE_C_CANCEL_RQ || findRecord(commandField) != nullptr;
}

// A null message or an unknown command counts as having no data set, so a false result does not
// prove that the command was valid.
bool isDataSetPresent(const DimseMessage* msg) {
    if (msg == nullptr) return false;
    if (msg->CommandField == DIMSE_C_CANCEL_RQ) return msg->msg.CCancelRQ.DataSetType != DataSetNull;
    const RecordLayout* layout = findRecord(msg->CommandField);
    return layout != nullptr && fieldAt<DimseDataSetType>(msg, layout->dataSetTypeOffset) != DataSetNull;
}

Condition DIMSE_buildCmdObject(DimseMessage* msg, DcmDataset** commandSet) {
    if (msg == nullptr || commandSet == nullptr) return DIMSE_NullKey;
    // A dataset passed in by the caller is added to, with equal tags replaced. Otherwise a new one
    // is created, and the caller owns it on success.
    if (*commandSet == nullptr) {
        *commandSet = new (std::nothrow) DcmDataset;
        if (*commandSet == nullptr) return EC_MemoryExhausted;
    }
    Condition cond = buildRecord(msg, *commandSet);
    // On failure the dataset is deleted even when the caller supplied it. *commandSet is null
    // afterwards, so the caller must hold no other pointer to it.
    if (cond.bad()) {
        delete *commandSet;
        *commandSet = nullptr;
    }
    return cond;
}

Condition DIMSE_parseCmdObject(DimseMessage* msg, DcmDataset* commandSet) {
    if (msg == nullptr || commandSet == nullptr) return DIMSE_NullKey;
    // The group length is dropped unread and may be missing, as deleting null does nothing.
    // Parsing uses up the dataset: what is left afterwards was not taken into the record.
    delete commandSet->remove(DCM_CommandGroupLength);
    uint16_t command = 0;
    // Read without deleting, because parseRecord needs the element once more for its own check.
    if (getUS(commandSet, DCM_CommandField, &command).bad())
        return makeCondition(kModuleNet, NetCode::DIMSE_ParseFailed, ConditionStatus::Error,
                             "DIMSE_parseCmdObject: Missing CommandField");
    // Frees any list from earlier use while the old CommandField still tells that there is one,
    // and zeroes the fields that absent optional elements leave unset.
    msg->clear();
    msg->CommandField = DimseCommand(command);
    return parseRecord(msg, commandSet);
}

// --- Element helpers --------------------------------------------------------------

Condition addString(DcmDataset* dataset, DcmTagId tag, char* text, bool keepPadding) {
    if (dataset == nullptr || text == nullptr) return buildFailed("dimcmd:addString: Cannot add string", tag);
    // Works in the caller's buffer, so text must be writable and comes back changed.
    if (!keepPadding) trimInPlace(text);
    const bool added = insertNew(dataset, tag, [text](DcmElement* element) { return element->putString(text); });
    return added ? EC_Normal : buildFailed("dimcmd:addString: Cannot add string", tag);
}

// Writes a single value at index 0. A null dataset gives the same build error as a failed insert.
Condition addUS(DcmDataset* dataset, DcmTagId tag, uint16_t value) {
    const bool added = dataset != nullptr &&
                       insertNew(dataset, tag, [value](DcmElement* element) { return element->putUint16At(value, 0); });
    return added ? EC_Normal : buildFailed("dimcmd:addUS: Cannot add Uint16", tag);
}

Condition addUL(DcmDataset* dataset, DcmTagId tag, uint32_t value) {
    const bool added = dataset != nullptr &&
                       insertNew(dataset, tag, [value](DcmElement* element) { return element->putUint32At(value, 0); });
    return added ? EC_Normal : buildFailed("dimcmd:addUL: Cannot add Uint32", tag);
}

Condition addAttributeList(DcmDataset* dataset, DcmTagId tag, const uint16_t* list, int listCount) {
    // The count is in 16-bit values, two for each tag: group, then element. A count of 4 means two
    // tags, while 3 is rejected. The sign needs its own test, since -2 is even.
    if (listCount % 2 != 0 || listCount < 0) return buildFailed("dimcmd:addAttributeList: Error: Uneven listCount", tag);
    const bool added =
        dataset != nullptr && (list != nullptr || listCount == 0) &&
        insertNew(dataset, tag, [list, listCount](DcmElement* element) {
            // Takes the number of pairs, hence half the count. A null list gets this far only with
            // a count of 0, which adds an element without values.
            return element->putUint16Values(list, uint32_t(listCount / 2));
        });
    return added ? EC_Normal : buildFailed("dimcmd:addAttributeList: Cannot add list", tag);
}

Condition getString(DcmDataset* dataset, DcmTagId tag, char* buffer, int maxLength, bool* endsInSpace) {
    if (dataset == nullptr || buffer == nullptr || maxLength < 0) return DIMSE_NullKey;
    DcmSearchStack stack;
    Condition found = dataset->findTag(tag, stack, SearchMode::FromHere, false);
    // A tag that is not found returns here, with buffer and *endsInSpace untouched. Later exits
    // find both already reset.
    if (found.bad()) return found;
    DcmObject* object = stack.top();
    if (object == nullptr || !object->isLeafNode()) return EC_TagNotFound;
    DcmElement* element = static_cast<DcmElement*>(object);
    buffer[0] = '\0';
    if (endsInSpace != nullptr) *endsInSpace = false;
    // The length is checked before trimming, so padding counts against the limit: with maxLength
    // 16, a value of 18 bytes fails even if its last two are spaces.
    const uint32_t length = element->valueLength(TransferSyntaxId::LittleEndianImplicit, LengthEncoding::ExplicitLength);
    if (length == 0) return EC_Normal;
    if (length > uint32_t(maxLength)) return parseFailed("dimcmd:getString: string too small", tag);
    char* text = nullptr;
    Condition cond = element->getCString(text);
    if (cond.bad()) return cond;
    if (text == nullptr) return EC_Normal;
    // The size given here counts the terminator, so the buffer must hold maxLength + 1 bytes.
    boundedTextCopy(buffer, text, size_t(maxLength) + 1);
    const size_t copied = std::strlen(buffer);
    // Has to be taken before the trim removes the evidence. Only a space counts, although the trim
    // strips other whitespace too.
    if (endsInSpace != nullptr) *endsInSpace = copied > 0 && buffer[copied - 1] == ' ';
    trimInPlace(buffer);
    return EC_Normal;
}

// An absent element, an unreadable value and a null argument all give DIMSE_ParseFailed, so
// callers cannot tell them apart.
Condition getUS(DcmDataset* dataset, DcmTagId tag, uint16_t* value) {
    if (dataset == nullptr || value == nullptr) return DIMSE_ParseFailed;
    DcmElement* element = findElement(dataset, tag);
    if (element == nullptr || element->getUint16At(*value, 0).bad()) return DIMSE_ParseFailed;
    return EC_Normal;
}

// remove() takes the element out of the dataset and hands it over, so it is deleted here. A tag
// that is not there is an error.
Condition deleteElem(DcmDataset* dataset, DcmTagId tag) {
    DcmElement* element = dataset != nullptr ? dataset->remove(tag) : nullptr;
    if (element == nullptr) return parseFailed("dimcmd:deleteElem: Cannot delete element", tag);
    delete element;
    return EC_Normal;
}

Condition getAndDeleteString(DcmDataset* dataset, DcmTagId tag, char* buffer, int maxLength, bool* endsInSpace) {
    if (getString(dataset, tag, buffer, maxLength, endsInSpace).bad()) return requiredMissing(tag);
    return deleteElem(dataset, tag);
}

// The element is deleted only after a good read, so a failed one stays in the dataset.
Condition getAndDeleteUS(DcmDataset* dataset, DcmTagId tag, uint16_t* value) {
    if (getUS(dataset, tag, value).bad()) return requiredMissing(tag);
    return deleteElem(dataset, tag);
}

// Passes on the getter's own error instead of requiredMissing. parseField uses it only to see that
// the field was not there.
Condition getAndDeleteStringOpt(DcmDataset* dataset, DcmTagId tag, char* buffer, int maxLength, bool* endsInSpace) {
    Condition cond = getString(dataset, tag, buffer, maxLength, endsInSpace);
    if (cond.bad()) return cond;
    return deleteElem(dataset, tag);
}

Condition getAndDeleteUSOpt(DcmDataset* dataset, DcmTagId tag, uint16_t* value) {
    Condition cond = getUS(dataset, tag, value);
    if (cond.bad()) return cond;
    return deleteElem(dataset, tag);
}

// *list must be null or come from new[], because an old list is deleted here. The new one belongs
// to the caller, for a parsed message until clear() frees it.
Condition getAndDeleteAttributeList(DcmDataset* dataset, DcmTagId tag, uint16_t** list, int* listCount) {
    if (dataset == nullptr || list == nullptr || listCount == nullptr) return DIMSE_NullKey;
    DcmElement* element = findElement(dataset, tag);
    if (element == nullptr) return EC_TagNotFound;
    const uint32_t length = element->length();
    uint16_t* values = nullptr;
    if (length > 0) {
        Condition cond = element->getUint16Values(values);
        // Returns before the old list is touched, so an unreadable element leaves *list and
        // *listCount as they were.
        if (cond.bad() || values == nullptr) return DIMSE_ParseFailed;
    }
    // The length is in bytes: 8 bytes give a count of 4, that is two tags. The count is of 16-bit
    // values, as addAttributeList expects.
    const size_t count = length / sizeof(uint16_t);
    delete[] *list;
    *list = nullptr;
    *listCount = 0;
    if (count > 0) {
        *list = new (std::nothrow) uint16_t[count];
        if (*list == nullptr) return EC_MemoryExhausted;
        // Copied because values is the element's own storage, which goes away with the deleteElem
        // call below.
        std::memcpy(*list, values, count * sizeof(uint16_t));
        *listCount = int(count);
    }
    return deleteElem(dataset, tag);
}

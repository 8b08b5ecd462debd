// The checks every DIMSE message passes before it is sent and after it is
// received.
#include <cstring>

#include "foundation/condition_codes.h"
#include "net/dimse_exchange.h"

namespace {

// Writes the warning and marks the message as badly formed.
void fail(Association* association, Condition* result, const char* text) {
    // The text is passed as an argument to "%s", so a percent sign in it is printed and not taken
    // as a format.
    dimseWarning(association, "%s", text);
    *result = DIMSE_BadMessage;
}

// strnlen stops at kDimseUidSize, so a field without a terminating zero is not read past its end
// and yields that full size, which counts as bad. An empty UID is bad too; lengths from 1 to
// kDimseUidSize - 1 pass.
bool badUidSize(const char* uid) {
    const size_t length = strnlen(uid, kDimseUidSize);
    return length < 1 || length > kDimseUidSize - 1;
}

}  // namespace

// A failed check does not end the validation: a C-STORE-RQ with no data set and an empty instance
// UID gives two warnings and one DIMSE_BadMessage. receiveCommand hands out the status detail only
// when the result is good.
Condition validateMessage(Association* association, const DimseMessage* msg) {
    if (msg == nullptr) return DIMSE_NullKey;
    Condition result = EC_Normal;
    const auto& m = msg->msg;
    switch (msg->CommandField) {
    case DIMSE_C_STORE_RQ:
        if (m.CStoreRQ.DataSetType == DataSetNull) fail(association, &result, "CStoreRQ: DataSetType == NULL");
        if (badUidSize(m.CStoreRQ.AffectedSOPInstanceUID))
            fail(association, &result, "CStoreRQ: AffectedSOPInstanceUID: bad size");
        break;
    case DIMSE_C_GET_RQ:
        if (m.CGetRQ.DataSetType == DataSetNull) fail(association, &result, "CGetRQ: DataSetType == NULL");
        break;
    case DIMSE_C_FIND_RQ:
        if (m.CFindRQ.DataSetType == DataSetNull) fail(association, &result, "CFindRQ: DataSetType == NULL");
        break;
    case DIMSE_C_MOVE_RQ:
        if (m.CMoveRQ.DataSetType == DataSetNull) fail(association, &result, "CMoveRQ: DataSetType == NULL");
        break;
    case DIMSE_C_ECHO_RQ:
        if (m.CEchoRQ.DataSetType != DataSetNull) fail(association, &result, "CEchoRQ: DataSetType != NULL");
        break;
    case DIMSE_C_CANCEL_RQ:
        if (m.CCancelRQ.DataSetType != DataSetNull) fail(association, &result, "CCancelRQ: DataSetType != NULL");
        break;
    case DIMSE_C_STORE_RSP:
        if (m.CStoreRSP.DataSetType != DataSetNull) fail(association, &result, "CStoreRSP: DataSetType != NULL");
        // The UID is optional in this response: without its bit in opts the field is not looked
        // at.
        if ((m.CStoreRSP.opts & DimseOpt::AffectedSOPInstanceUID) != 0 && badUidSize(m.CStoreRSP.AffectedSOPInstanceUID))
            fail(association, &result, "CStoreRSP: AffectedSOPInstanceUID: bad size");
        break;
    case DIMSE_C_ECHO_RSP:
        if (m.CEchoRSP.DataSetType != DataSetNull) fail(association, &result, "CEchoRSP: DataSetType != NULL");
        break;
    default:
        // Known commands without a case above pass unchecked; an unknown one is refused without a
        // warning.
        if (!isKnownCommand(msg->CommandField)) result = DIMSE_BadCommandType;
        break;
    }
    return result;
}

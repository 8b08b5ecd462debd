/*
 * Starts an audit record by copying the action and the four identity texts; its other fields keep
 * their defaults.
 */
#include "worklist/entry_identity.h"

#include "net/audit_message.h"

AuditRecord procedureRecordOf(char action, const EntryIdentity& identity) {
    AuditRecord record;
    record.action = action;
    record.patientId = identity.patientId;
    record.patientName = identity.patientName;
    record.accessionNumber = identity.accessionNumber;
    record.studyInstanceUid = identity.studyInstanceUid;
    return record;
}

/*
 * Builds one audit record for a change to a worklist entry or performed step and hands it to the
 * audit trail. The caller supplies the identity, or it is decoded from the item's bytes; a shared
 * helper then adds the place, the file name and the user. Neither audit function returns a result,
 * so a caller learns nothing here about delivery.
 */
#include "worklist_tool/entry_audit.h"

#include "data/dictionary/tag_keys.h"
#include "data/file/file_format.h"
#include "net/audit_trail.h"
#include "worklist/worklist_entry.h"

EntrySummary entryIdentity(DcmItem& dataset, const std::string& fileName) {
    EntrySummary entry;
    entry.fileName = fileName;
    entry.identity = entryIdentityOf(dataset);
    return entry;
}

namespace {

AuditRecord recordOf(char action, const std::string& where, const EntrySummary& entry) {
    AuditRecord record = procedureRecordOf(action, entry.identity);
    // Where "wl/CT1" and file name "a.wl" give "wl/CT1/a.wl".
    record.entry = where + "/" + entry.fileName;
    record.byUser = processUserName();
    return record;
}

}  // namespace

void auditEntry(char action, const std::string& where, const EntrySummary& entry, const std::string& note) {
    if (!auditing()) return;
    AuditRecord record = recordOf(action, where, entry);
    record.outcomeDescription = note;
    auditProcedureRecord(record);
}

void auditStoredItem(char action, const std::string& where, const std::string& name,
                     const std::vector<uint8_t>& bytes, bool performedStep) {
    if (!auditing()) return;
    DcmFileFormat file;
    EntrySummary entry;
    if (file.loadBytes(bytes.data(), bytes.size()).good() && file.dataset() != nullptr)
        entry = entryIdentity(*file.dataset(), name);
    // Set outside the decoding branch, so the record has its name even when the identity stays
    // empty.
    entry.fileName = name;
    AuditRecord record = recordOf(action, where, entry);
    // A performed step is named by its SOP Instance UID; its accession
    // number and study sit in its scheduled step attributes, not read here.
    if (performedStep) record.mppsUid = name;
    auditProcedureRecord(record);
}

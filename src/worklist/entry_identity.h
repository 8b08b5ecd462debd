// Whom and what a worklist entry or performed procedure step is about, as
// an audit record names it, and the Procedure Record that starts from it:
// one piece for every writer that audits (server, HL7, tool, HTTP API).
#pragma once

#include <string>

struct AuditRecord;

struct EntryIdentity {
    std::string patientId;
    std::string patientName;
    std::string accessionNumber;
    std::string studyInstanceUid;
};

// A Procedure Record of `action` (C, U, D or R) about the identity; the
// caller adds what was changed, by whom and the outcome.
AuditRecord procedureRecordOf(char action, const EntryIdentity& identity);

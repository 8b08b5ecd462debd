// The tool's Procedure Records: one per entry or performed step it
// writes, removes or expires, by the user running it. Nothing happens
// while auditing is off (net/audit_trail.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "worklist_tool/worklist_listing.h"

class DcmItem;

// The entry's patient, accession number and study as the record names them.
EntrySummary entryIdentity(DcmItem& dataset, const std::string& fileName);

// action: C created, U replaced, D removed or expired; where: the
// directory or worklist holding it; note: what the outcome description
// adds (empty: none).
void auditEntry(char action, const std::string& where, const EntrySummary& entry, const std::string& note = "");

// The same for an entry or performed step held as DICOM file bytes (a
// copy between stores); bytes that do not decode name the file only.
void auditStoredItem(char action, const std::string& where, const std::string& name,
                     const std::vector<uint8_t>& bytes, bool performedStep);

// TEMPORARY until the shared JSON model and key syntax land.
#include "worklist_tool/worklist_input.h"

bool readEntryJson(const std::string&, DcmItem&, std::string& problem) { problem = "not yet"; return false; }
bool applyEntryKeys(const std::vector<std::string>& keys, DcmItem&, std::string& problem) { problem = "not yet"; return keys.empty(); }
bool entryAsJson(DcmItem&, std::string&, std::string& problem) { problem = "not yet"; return false; }

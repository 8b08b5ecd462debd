// The conformance statement's table of matching and return keys
// (docs/conformance.md) against the server's key tables: a key added to
// one and not the other, a key at the wrong level, a return key shown as a
// matching key, a tag under the wrong name or a matching type its VR does
// not have fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "data/dictionary/tag.h"
#include "worklist/worklist_keys.h"

namespace {

struct DocumentedKey {
    std::string name;
    std::string matching;  // "–" for a return key only
};

// (level, tag) -> the row of the table.
using KeyRows = std::map<std::pair<int, uint32_t>, DocumentedKey>;

uint32_t combined(uint16_t group, uint16_t element) { return (uint32_t(group) << 16) | element; }

std::string tagText(uint32_t tag) {
    char text[12];
    std::snprintf(text, sizeof text, "(%04X,%04X)", unsigned(tag >> 16), unsigned(tag & 0xffff));
    return text;
}

// Letters and digits only, in lower case: "Patient's Name" and the
// dictionary's "PatientsName" are one name.
std::string plainName(const std::string& name) {
    std::string plain;
    for (unsigned char c : name)
        if (std::isalnum(c)) plain += char(std::tolower(c));
    return plain;
}

KeyRows documentedKeys(std::string& problems) {
    std::ifstream file(std::string(TASKFIND_SOURCE_DIR) + "/docs/conformance.md");
    std::stringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    const size_t section = all.find("Matching and return keys");
    if (section == std::string::npos) {
        problems += "no section \"Matching and return keys\"\n";
        return {};
    }
    // The table is the first one after the heading; it ends at its first
    // line that is no row.
    const std::regex row(R"(^\| (> )?([^|]+?) \| \(([0-9A-F]{4}),([0-9A-F]{4})\) \| ([^|]+?) \|.*\|$)");
    std::istringstream lines(all.substr(section));
    std::string line;
    bool inTable = false;
    KeyRows rows;
    while (std::getline(lines, line)) {
        if (!inTable) {
            inTable = line.rfind("| Attribute |", 0) == 0;
            continue;
        }
        if (line.rfind("|---", 0) == 0) continue;
        if (line.empty() || line[0] != '|') break;
        std::smatch parts;
        if (!std::regex_match(line, parts, row)) {
            problems += "not a row of attribute, tag, matching type, remarks: " + line + "\n";
            continue;
        }
        const int level = parts[1].matched ? 1 : 0;
        const uint32_t tag = combined(uint16_t(std::stoul(parts[3], nullptr, 16)), uint16_t(std::stoul(parts[4], nullptr, 16)));
        if (!rows.emplace(std::make_pair(level, tag), DocumentedKey{parts[2], parts[5]}).second)
            problems += "listed twice: " + tagText(tag) + "\n";
    }
    return rows;
}

TEST(ConformanceStatement, KeyTableAgreesWithTheServersKeys) {
    std::string problems;
    const KeyRows documented = documentedKeys(problems);
    ASSERT_FALSE(documented.empty()) << problems << "no key table in docs/conformance.md";

    std::map<std::pair<int, uint32_t>, bool> code;  // true: a matching key
    for (int level : {0, 1}) {
        for (const WorklistKey& key : matchingKeyTable(level)) code[{level, combined(key.group, key.element)}] = true;
        for (const WorklistKey& key : extraReturnKeyTable(level)) code[{level, combined(key.group, key.element)}] = false;
    }
    for (const auto& [where, matching] : code) {
        const std::string at = tagText(where.second) + (where.first == 1 ? " in the step item" : " at the top level");
        const auto row = documented.find(where);
        if (row == documented.end()) {
            problems += "the server supports " + at + ", the statement does not list it there\n";
            continue;
        }
        const bool documentedMatching = row->second.matching != "–";
        if (documentedMatching != matching)
            problems += at + (documentedMatching ? " is a return key only, the statement has it matching\n"
                                                 : " is a matching key, the statement has it return only\n");
    }
    for (const auto& [where, row] : documented) {
        const std::string at = tagText(where.second) + (where.first == 1 ? " in the step item" : " at the top level");
        if (code.count(where) == 0) problems += "the statement lists " + at + ", the server does not support it\n";
        const DcmTag tag(DcmTagId(uint16_t(where.second >> 16), uint16_t(where.second & 0xffff)));
        if (plainName(tag.tagName()) != plainName(row.name))
            problems += at + " is " + tag.tagName() + ", the statement calls it " + row.name + "\n";
        // Of the matching keys, ranges are for dates and times, sequence
        // matching for sequences.
        if (row.matching == "–") continue;
        const std::string vr = tag.vr().vrName();
        const bool range = row.matching.find('R') != std::string::npos;
        if (range != (vr == "DA" || vr == "TM"))
            problems += at + " (" + vr + ") has matching type " + row.matching + "\n";
        if ((row.matching == "SQ") != (vr == "SQ")) problems += at + " (" + vr + ") has matching type " + row.matching + "\n";
    }
    EXPECT_EQ("", problems);
}

}  // namespace

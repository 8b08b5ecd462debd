// All query matching of the worklist database: the text matchers (wildcards,
// dates and times with their ranges) and the database's matching of a file
// against the prepared query.
#include "worklist/worklist_match.h"

#include <algorithm>

#include "data/dictionary/tag_keys.h"
#include "data/tree/dataset.h"
#include "data/tree/sequence.h"
#include "worklist/worklist_database.h"
#include "worklist/worklist_element_access.h"
#include "worklist/worklist_keys.h"

namespace {

bool isTrailingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

using worklist::hasValue;
using worklist::textValue;

using Normaliser = std::optional<std::string> (*)(std::string_view);

// Shared by dates and times: both normalised forms compare as text in time
// order, so a range is two text comparisons.
bool matchRange(std::string_view value, std::string_view pattern, Normaliser normalise) {
    pattern = withoutTrailingWhitespace(pattern);
    if (pattern.empty()) return true;
    value = withoutTrailingWhitespace(value);
    if (value.empty()) return false;
    const std::optional<std::string> v = normalise(value);
    if (!v) return false;

    const size_t dash = pattern.find('-');
    if (dash == std::string_view::npos) {
        const std::optional<std::string> p = normalise(pattern);
        return p && *v == *p;
    }
    if (dash == 0) {
        const std::optional<std::string> upper = normalise(pattern.substr(1));
        return upper && *v <= *upper;
    }
    if (dash == pattern.size() - 1) {
        const std::optional<std::string> lower = normalise(pattern.substr(0, dash));
        return lower && *v >= *lower;
    }
    const std::optional<std::string> lower = normalise(pattern.substr(0, dash));
    const std::optional<std::string> upper = normalise(pattern.substr(dash + 1));
    return lower && upper && *lower <= *v && *v <= *upper;
}

// Station keys may list several stations, separated by backslashes; the
// item matches when the whole value or any one of them does.
bool matchAnyValue(std::string_view value, std::string_view pattern) {
    if (matchWildcard(value, pattern)) return true;
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find('\\', start);
        if (end == std::string_view::npos) end = value.size();
        if (matchWildcard(value.substr(start, end - start), pattern)) return true;
        start = end + 1;
    }
    return false;
}

// The calling AE title matched as a station: the whole value or any one of
// its values equals it, blanks around a value aside. The title is no
// pattern, so a peer cannot widen its list with "*".
bool matchAnyValueExactly(std::string_view value, std::string_view title) {
    auto trimmed = [](std::string_view text) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        return withoutTrailingWhitespace(text);
    };
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find('\\', start);
        if (end == std::string_view::npos) end = value.size();
        if (trimmed(value.substr(start, end - start)) == title) return true;
        start = end + 1;
    }
    return false;
}

// How a query element takes part in matching.
enum class KeyRule : uint8_t { Ignored, NameOrId, Wildcard, AnyValue, Date, Time, ExactStation };

KeyRule itemKeyRule(DcmTagId key) {
    if (key == DCM_Modality || key == DCM_ScheduledPerformingPhysiciansName ||
        key == DCM_ScheduledProcedureStepLocation || key == DCM_CommentsOnTheScheduledProcedureStep) {
        return KeyRule::Wildcard;
    }
    if (key == DCM_ScheduledStationAETitle || key == DCM_ScheduledStationName) return KeyRule::AnyValue;
    if (key == DCM_ScheduledProcedureStepStartTime) return KeyRule::Time;
    if (key == DCM_ScheduledProcedureStepStartDate) return KeyRule::Date;
    return KeyRule::Ignored;
}

}  // namespace

std::string_view withoutTrailingWhitespace(std::string_view text) {
    size_t n = text.size();
    while (n > 0 && isTrailingSpace(text[n - 1])) --n;
    return text.substr(0, n);
}

bool matchWildcard(std::string_view value, std::string_view pattern) {
    pattern = withoutTrailingWhitespace(pattern);
    if (pattern.empty()) return true;
    value = withoutTrailingWhitespace(value);

    // Greedy scan with one backtrack point: on a mismatch the last "*" takes
    // one more character. Iterative, so a hostile pattern costs time bounded
    // by value x pattern length and no stack.
    size_t v = 0, p = 0;
    size_t starP = std::string_view::npos, starV = 0;
    while (v < value.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starV = v;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == value[v])) {
            ++p;
            ++v;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            v = ++starV;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<std::string> normaliseDate(std::string_view text) {
    if (text.size() <= 7) return std::nullopt;
    char digits[8];
    size_t count = 0;
    for (char c : text) {
        if (isDigit(c)) {
            if (count < 8) digits[count] = c;
            ++count;
        } else if (c == '.') {
            if (count != 4 && count != 6) return std::nullopt;
        } else if (c != ' ') {
            return std::nullopt;
        }
    }
    if (count != 8) return std::nullopt;
    return std::string(digits, 8);
}

std::optional<std::string> normaliseTime(std::string_view text) {
    if (text.size() <= 1) return std::nullopt;
    constexpr size_t kLength = 13;  // HHMMSS.FFFFFF
    char stored[kLength];
    size_t count = 0;
    for (char c : text) {
        if (isDigit(c)) {
            if (count < kLength) stored[count++] = c;
        } else if (c == '.') {
            if (count != 6) return std::nullopt;
            stored[count++] = '.';
        } else if (c == ':') {
            if (count != 2 && count != 4) return std::nullopt;
        } else if (c != ' ') {
            return std::nullopt;
        }
    }
    if (count < 2 || (count < 6 && count % 2 != 0)) return std::nullopt;
    std::string result(stored, count);
    if (result.size() < 6) result.append(6 - result.size(), '0');
    if (result.size() == 6) result.push_back('.');
    result.append(kLength - result.size(), '0');
    return result;
}

bool matchDate(std::string_view value, std::string_view pattern) { return matchRange(value, pattern, normaliseDate); }

bool matchTime(std::string_view value, std::string_view pattern) { return matchRange(value, pattern, normaliseTime); }

void WorklistDatabase::prepareQuery() {
    queryKeys_.clear();
    auto prepare = [](DcmElement& element, int level) {
        QueryKey prepared;
        prepared.tag = element.tag();
        const DcmTagId key = prepared.tag.key();
        prepared.hasValue = hasValue(element);
        prepared.sequence = worklist::isSequence(element);
        prepared.returnKey = isSupportedReturnKey(key.group(), key.element(), level);
        KeyRule rule = KeyRule::Ignored;
        if (level == 0 && !prepared.sequence && (key == DCM_PatientsName || key == DCM_PatientID)) {
            rule = KeyRule::NameOrId;
        } else if (level == 1 && prepared.tag.evr() != EVR_UL) {
            rule = itemKeyRule(key);
        }
        prepared.rule = uint8_t(rule);
        if (rule != KeyRule::Ignored && prepared.hasValue) prepared.pattern = std::string(textValue(element));
        return prepared;
    };
    const uint32_t count = query_->childCount();
    queryKeys_.reserve(count);
    for (uint32_t n = 0; n < count; ++n) {
        DcmElement* element = query_->child(n);
        if (element == nullptr) continue;
        QueryKey prepared = prepare(*element, 0);
        if (prepared.sequence) {
            DcmItem* queryItem = worklist::firstItem(static_cast<DcmSequenceOfItems&>(*element));
            prepared.emptyItem = queryItem == nullptr || queryItem->childCount() == 0;
            if (queryItem != nullptr) {
                const uint32_t items = queryItem->childCount();
                prepared.itemKeys.reserve(items);
                for (uint32_t i = 0; i < items; ++i) {
                    if (DcmElement* itemElement = queryItem->child(i)) {
                        prepared.itemKeys.push_back(prepare(*itemElement, 1));
                    }
                }
            }
        }
        prepared.matchItems = prepared.sequence && prepared.hasValue && !prepared.emptyItem;
        queryKeys_.push_back(std::move(prepared));
    }
    if (useCallerStation_) applyCallerStation();
}

void WorklistDatabase::applyCallerStation() {
    auto sequenceKey = std::find_if(queryKeys_.begin(), queryKeys_.end(), [](const QueryKey& key) {
        return key.sequence && key.tag.key() == DCM_ScheduledProcedureStepSequence;
    });
    if (sequenceKey == queryKeys_.end()) {
        // No step sequence asked for: the files are still scoped by their
        // steps, but the responses carry none.
        QueryKey added;
        added.tag = DcmTag(DCM_ScheduledProcedureStepSequence, EVR_SQ);
        added.hasValue = true;
        added.sequence = true;
        added.matchOnly = true;
        auto after = std::find_if(queryKeys_.begin(), queryKeys_.end(),
                                  [](const QueryKey& key) { return DCM_ScheduledProcedureStepSequence < key.tag.key(); });
        sequenceKey = queryKeys_.insert(after, std::move(added));
    }
    sequenceKey->matchItems = true;
    std::vector<QueryKey>& itemKeys = sequenceKey->itemKeys;
    auto station = std::find_if(itemKeys.begin(), itemKeys.end(),
                                [](const QueryKey& key) { return key.tag.key() == DCM_ScheduledStationAETitle; });
    if (station == itemKeys.end()) {
        QueryKey added;
        added.tag = DcmTag(DCM_ScheduledStationAETitle, EVR_AE);
        added.matchOnly = true;
        station = itemKeys.insert(itemKeys.end(), std::move(added));
    } else if (KeyRule(station->rule) != KeyRule::AnyValue ||
               !withoutTrailingWhitespace(station->pattern).empty()) {
        return;  // the query names its station (or the key is not matched)
    }
    station->hasValue = true;
    station->rule = uint8_t(KeyRule::ExactStation);
    station->pattern = callerStation_;
}

bool WorklistDatabase::matchItem(const std::vector<QueryKey>& itemKeys, DcmItem& fileItem) {
    bool matched = false;
    worklist::ChildCursor file(fileItem);
    for (const QueryKey& queryKey : itemKeys) {
        const auto rule = KeyRule(queryKey.rule);
        if (rule == KeyRule::Ignored) continue;
        if (!queryKey.hasValue) {
            matched = true;
            continue;
        }
        const std::string_view value = file.text(queryKey.tag.key());
        switch (rule) {
            case KeyRule::Wildcard: matched = matchWildcard(value, queryKey.pattern); break;
            case KeyRule::AnyValue: matched = matchAnyValue(value, queryKey.pattern); break;
            case KeyRule::Time: matched = matchTime(value, queryKey.pattern); break;
            case KeyRule::Date: matched = matchDate(value, queryKey.pattern); break;
            case KeyRule::ExactStation: matched = matchAnyValueExactly(value, queryKey.pattern); break;
            case KeyRule::Ignored:
            case KeyRule::NameOrId: break;
        }
        if (!matched) return false;
    }
    return matched;
}

bool WorklistDatabase::matchesQuery(DcmDataset& fileDataset) {
    bool matched = false;
    worklist::ChildCursor file(fileDataset);
    for (const QueryKey& queryKey : queryKeys_) {
        const DcmTagId key = queryKey.tag.key();
        if (!queryKey.sequence) {
            if (KeyRule(queryKey.rule) == KeyRule::NameOrId) {
                if (queryKey.hasValue && !matchWildcard(file.text(key), queryKey.pattern)) return false;
                matched = true;
            } else if (!queryKey.hasValue) {
                // Any other key takes part only as "asked for".
                matched = true;
            }
            continue;
        }
        if (!queryKey.matchItems) {
            matched = true;
            continue;
        }
        DcmSequenceOfItems* fileSequence = file.findSequence(key);
        if (fileSequence == nullptr) continue;

        // From the last item to the first, so that removing one leaves the
        // positions still to visit in place; each item is judged alone.
        for (uint32_t i = fileSequence->itemCount(); i-- > 0;) {
            DcmItem* fileItem = fileSequence->itemAt(i);
            if (fileItem != nullptr && matchItem(queryKey.itemKeys, *fileItem)) {
                matched = true;
            } else {
                delete fileSequence->remove(i);
            }
        }
        if (fileSequence->itemCount() == 0) return false;
    }
    return matched;
}

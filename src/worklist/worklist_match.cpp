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
#include "foundation/console.h"
#include "worklist/worklist_keys.h"

namespace {

template <class Char>
bool isTrailingSpace(Char c) {
    // Direct comparisons work for bytes and code points alike and do not depend on the locale;
    // isspace would be undefined for a negative char.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

template <class Char>
std::basic_string_view<Char> trailingSpaceTrimmed(std::basic_string_view<Char> text) {
    size_t n = text.size();
    while (n > 0 && isTrailingSpace(text[n - 1])) --n;
    return text.substr(0, n);
}

// Shared by bytes and code points: "?" is one element of the text either way.
template <class Char>
bool wildcardMatch(std::basic_string_view<Char> value, std::basic_string_view<Char> pattern) {
    using View = std::basic_string_view<Char>;
    pattern = trailingSpaceTrimmed(pattern);
    // A blank pattern asks for any value, so it matches an empty one too; this has to come before
    // the scan, where an empty pattern would match only an empty value.
    if (pattern.empty()) return true;
    // Only the end is trimmed: a leading blank counts, and " CT" does not match the pattern "CT".
    value = trailingSpaceTrimmed(value);

    // Greedy scan with one backtrack point: on a mismatch the last "*" takes
    // one more character. Iterative, so a hostile pattern costs time bounded
    // by value x pattern length and no stack.
    size_t v = 0, p = 0;
    // npos means that no "*" has been seen yet, so a mismatch has nothing to go back to.
    size_t starP = View::npos, starV = 0;
    while (v < value.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The "*" takes nothing at first, as v stays put, so "A*" matches "A". It is tested
            // before the literal comparison; otherwise a "*" in the value would use it up as a
            // plain character.
            starP = p++;
            starV = v;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == value[v])) {
            ++p;
            ++v;
        } else if (starP != View::npos) {
            // Value "ABCB" with pattern "A*B": the "*" starts at v = 1, B matches but the pattern
            // ends too early, so starV goes to 2, where C fails, then to 3, where the last B
            // matches.
            p = starP + 1;
            v = ++starV;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The value is used up, and remaining stars can stand for nothing; anything else left over
    // fails, as "AB?" does against "AB".
    return p == pattern.size();
}

// Station keys may list several stations, separated by backslashes; the
// item matches when the whole value or any one of them does.
template <class Char>
bool anyValueMatch(std::basic_string_view<Char> value, std::basic_string_view<Char> pattern) {
    // The whole value goes first, so a pattern that itself contains a backslash can still match.
    if (wildcardMatch(value, pattern)) return true;
    size_t start = 0;
    // "CT1\CT2" is cut at 0 to 3 and 4 to 7; start then becomes 8, past the size of 7, and the
    // loop ends. Testing with <= lets an empty last part be tried as well.
    while (start <= value.size()) {
        size_t end = value.find(Char('\\'), start);
        if (end == std::basic_string_view<Char>::npos) end = value.size();
        if (wildcardMatch(value.substr(start, end - start), pattern)) return true;
        start = end + 1;
    }
    return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

using worklist::hasValue;
using worklist::textValue;

using Normaliser = std::optional<std::string> (*)(std::string_view);

// Shared by dates and times: both normalised forms compare as text in time
// order, so a range is two text comparisons.
bool matchRange(std::string_view value, std::string_view pattern, Normaliser normalise) {
    pattern = withoutTrailingWhitespace(pattern);
    // The order of these tests matters: a blank pattern accepts even an empty or unreadable value,
    // while any other pattern refuses both.
    if (pattern.empty()) return true;
    value = withoutTrailingWhitespace(value);
    if (value.empty()) return false;
    const std::optional<std::string> v = normalise(value);
    if (!v) return false;

    // The first dash decides the form: none is a single value, a leading one an open start, a
    // final one an open end. Any second dash lands in the upper bound, which the normalisers
    // refuse, so "2024-01-05" matches nothing.
    const size_t dash = pattern.find('-');
    if (dash == std::string_view::npos) {
        const std::optional<std::string> p = normalise(pattern);
        // Comparing normal forms makes different spellings equal, such as "1030" and "10:30:00",
        // which both become "103000.000000".
        return p && *v == *p;
    }
    if (dash == 0) {
        // A lone "-" also arrives here; its empty bound has no normal form, so it matches nothing.
        const std::optional<std::string> upper = normalise(pattern.substr(1));
        return upper && *v <= *upper;
    }
    if (dash == pattern.size() - 1) {
        const std::optional<std::string> lower = normalise(pattern.substr(0, dash));
        return lower && *v >= *lower;
    }
    const std::optional<std::string> lower = normalise(pattern.substr(0, dash));
    const std::optional<std::string> upper = normalise(pattern.substr(dash + 1));
    // Both ends are inclusive, and a short time stands for its first instant: "10-11" accepts
    // 11:00 but not 11:30, since "113000.000000" sorts after "110000.000000".
    return lower && upper && *lower <= *v && *v <= *upper;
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
        // Only the parts of the value are trimmed, so the title has to arrive without blanks
        // around it.
        if (trimmed(value.substr(start, end - start)) == title) return true;
        start = end + 1;
    }
    return false;
}

// How a query element takes part in matching.
enum class KeyRule : uint8_t { Ignored, NameOrId, Wildcard, AnyValue, Date, Time, ExactStation, SingleValue };

// Chooses the comparison for a key inside a step item. The tags named here are the level 1
// matching keys of worklist_key_table.cpp, so a change to one list needs the same change in the
// other. A tag left out is Ignored and has no say in whether an item matches.
KeyRule itemKeyRule(DcmTagId key) {
    if (key == DCM_Modality || key == DCM_ScheduledPerformingPhysiciansName ||
        key == DCM_ScheduledProcedureStepLocation || key == DCM_CommentsOnTheScheduledProcedureStep) {
        return KeyRule::Wildcard;
    }
    if (key == DCM_ScheduledStationAETitle || key == DCM_ScheduledStationName) return KeyRule::AnyValue;
    if (key == DCM_ScheduledProcedureStepStartTime) return KeyRule::Time;
    if (key == DCM_ScheduledProcedureStepStartDate) return KeyRule::Date;
    if (key == DCM_ScheduledProcedureStepStatus) return KeyRule::SingleValue;
    return KeyRule::Ignored;
}

// The whole value, as a code: equal but for the padding spaces around it
// (no wildcards).
bool matchSingleValue(std::string_view value, std::string_view pattern) {
    auto trimmed = [](std::string_view text) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        return withoutTrailingWhitespace(text);
    };
    // Unlike with the wildcard matchers, a blank pattern equals only a blank value here. A key
    // without a value never gets this far, because matchItem accepts it first.
    return trimmed(value) == trimmed(pattern);
}

}  // namespace

// Gives other code, such as keyText, exactly the trimming the matchers use, so that both agree on
// what counts as padding.
std::string_view withoutTrailingWhitespace(std::string_view text) { return trailingSpaceTrimmed(text); }

bool matchWildcard(std::string_view value, std::string_view pattern) { return wildcardMatch(value, pattern); }

bool matchWildcard(std::u32string_view value, std::u32string_view pattern) { return wildcardMatch(value, pattern); }

bool matchAnyValue(std::string_view value, std::string_view pattern) { return anyValueMatch(value, pattern); }

bool matchAnyValue(std::u32string_view value, std::u32string_view pattern) { return anyValueMatch(value, pattern); }

// Reduces a date to eight digits, or to nothing when its form is wrong. Only the form is checked:
// month and day are not held to a range.
std::optional<std::string> normaliseDate(std::string_view text) {
    if (text.size() <= 7) return std::nullopt;
    char digits[8];
    size_t count = 0;
    for (char c : text) {
        if (isDigit(c)) {
            // Digits beyond the eighth are counted but not stored, so a text that is too long is
            // refused below instead of being cut to a valid date.
            if (count < 8) digits[count] = c;
            ++count;
        } else if (c == '.') {
            // A dot may stand only after the year or the month, as in "2024.01.05"; dots and
            // blanks leave no trace in the result.
            if (count != 4 && count != 6) return std::nullopt;
        } else if (c != ' ') {
            return std::nullopt;
        }
    }
    if (count != 8) return std::nullopt;
    return std::string(digits, 8);
}

// Brings a time to the full thirteen characters, filling in what is left out with zeros, so that
// times of different precision compare as text.
std::optional<std::string> normaliseTime(std::string_view text) {
    if (text.size() <= 1) return std::nullopt;
    constexpr size_t kLength = 13;  // HHMMSS.FFFFFF
    char stored[kLength];
    size_t count = 0;
    for (char c : text) {
        if (isDigit(c)) {
            // Digits beyond the thirteenth character are dropped, which cuts a long fraction to
            // six places and keeps the write inside the buffer.
            if (count < kLength) stored[count++] = c;
        } else if (c == '.') {
            // The dot is stored and counted, so after it count is at least 7 and a second dot is
            // refused by the same test.
            if (count != 6) return std::nullopt;
            stored[count++] = '.';
        } else if (c == ':') {
            if (count != 2 && count != 4) return std::nullopt;
        } else if (c != ' ') {
            return std::nullopt;
        }
    }
    // Below six digits only whole pairs are accepted: "10" and "1030" pass, while "1" and "103"
    // would leave half a pair.
    if (count < 2 || (count < 6 && count % 2 != 0)) return std::nullopt;
    std::string result(stored, count);
    // The order counts: the digits are filled to six first, so that the dot goes in the right
    // place. "1030" becomes "103000", then "103000." and at last "103000.000000"; "103015.5"
    // already has its dot and only gains zeros.
    if (result.size() < 6) result.append(6 - result.size(), '0');
    if (result.size() == 6) result.push_back('.');
    result.append(kLength - result.size(), '0');
    return result;
}

bool matchDate(std::string_view value, std::string_view pattern) { return matchRange(value, pattern, normaliseDate); }

bool matchTime(std::string_view value, std::string_view pattern) { return matchRange(value, pattern, normaliseTime); }

namespace worklist {

namespace {

// For any other kind of character set no converter is asked for, and text is compared without
// going through UTF-8.
bool isDecodable(const Charset& charset) {
    return charset.kind == CharsetKind::Latin1 || charset.kind == CharsetKind::Utf8 ||
           charset.kind == CharsetKind::Other;
}

}  // namespace

Utf8Converter* TextMatcher::converterFor(const char* iconvName) {
    // There is one converter per set name, made on first use and owned by the map; callers only
    // borrow the pointer. An unusable one stays in the map too, so a set that cannot be opened is
    // not tried again for every file.
    std::unique_ptr<Utf8Converter>& converter = converters_[iconvName];
    if (!converter) converter = std::make_unique<Utf8Converter>(iconvName);
    return converter->usable() ? converter.get() : nullptr;
}

void TextMatcher::setQueryCharset(std::string_view specificCharacterSet) {
    query_ = charsetOf(specificCharacterSet);
    queryConverter_ = isDecodable(query_) ? converterFor(query_.iconvName) : nullptr;
    // The choice of file converter depends on the query's set, so the remembered file set is
    // dropped; otherwise the early return in setFileCharset would keep a choice made for the
    // previous query.
    fileKnown_ = false;
}

bool TextMatcher::queryTextToUtf8(std::string_view text, std::string& out) {
    // False also when the query's set has no converter; the caller then has no UTF-8 pattern, and
    // match falls back to comparing in the file's set.
    return queryConverter_ != nullptr && queryConverter_->convert(text, out);
}

void TextMatcher::setFileCharset(std::string_view specificCharacterSet) {
    // Files of one directory mostly name the same set.
    if (fileKnown_ && specificCharacterSet == fileTerm_) return;
    fileKnown_ = true;
    fileTerm_.assign(specificCharacterSet);
    file_ = charsetOf(specificCharacterSet);
    // Cleared first, so that a converter for the previous file's set is not applied to this one.
    fileConverter_ = nullptr;
    // Conversion is needed only between two different sets; with the same set on both sides, equal
    // text has equal bytes.
    const bool differ = queryConverter_ != nullptr && isDecodable(file_) &&
                        std::string_view(query_.iconvName) != std::string_view(file_.iconvName);
    if (differ) fileConverter_ = converterFor(file_.iconvName);
}

bool TextMatcher::match(std::string_view value, std::string_view pattern, const std::string* utf8Pattern,
                        bool anyValue, bool foldCase) {
    // Works on the two code point buffers, so each path below must fill both before calling it.
    // They are members reused from call to call, so one matcher must not be used by two threads at
    // once.
    auto matchCodePoints = [&] {
        return anyValue ? matchAnyValue(value32_, pattern32_) : matchWildcard(value32_, pattern32_);
    };
    // Universal matching needs no decoding.
    if (withoutTrailingWhitespace(pattern).empty()) return true;
    const CaseFold unicodeFold = foldCase ? CaseFold::Unicode : CaseFold::None;
    if (fileConverter_ != nullptr && utf8Pattern != nullptr) {
        // A value not valid in its own set is matched as bytes below.
        if (fileConverter_->convert(withoutTrailingWhitespace(value), utf8_)) {
            // Value and pattern are both decoded from UTF-8 here, so "?" stands for one character
            // whatever set the file uses.
            decodeUtf8(utf8_, unicodeFold, value32_);
            decodeUtf8(*utf8Pattern, unicodeFold, pattern32_);
            return matchCodePoints();
        }
    }
    if (foldCase) {
        // Both sides are read in the file's set.
        if (file_.kind == CharsetKind::Utf8) {
            decodeUtf8(value, CaseFold::Unicode, value32_);
            decodeUtf8(pattern, CaseFold::Unicode, pattern32_);
        } else {
            // Latin-1 bytes are code points already and can be folded as Unicode; in other sets
            // only ASCII letters are folded, as the meaning of the higher bytes is not known here.
            const CaseFold fold = file_.kind == CharsetKind::Latin1 ? CaseFold::Unicode : CaseFold::Ascii;
            widenBytes(value, fold, value32_);
            widenBytes(pattern, fold, pattern32_);
        }
        return matchCodePoints();
    }
    // In UTF-8 text "?" stands for one character, however many bytes it
    // takes; without a "?" bytes and characters match alike.
    if (file_.kind == CharsetKind::Utf8 && pattern.find('?') != std::string_view::npos) {
        decodeUtf8(value, CaseFold::None, value32_);
        decodeUtf8(pattern, CaseFold::None, pattern32_);
        return matchCodePoints();
    }
    // Here nothing is folded and no "?" has to span several bytes, so the bytes can be compared as
    // they are.
    return anyValue ? matchAnyValue(value, pattern) : matchWildcard(value, pattern);
}

}  // namespace worklist

namespace {

// Values of these VRs are text in the query's or the file's character set.
bool isCharsetText(DcmEVR vr) {
    // Codes such as CS and AE fall outside, so matchTextKey compares them as plain bytes.
    return vr == EVR_PN || vr == EVR_LO || vr == EVR_SH || vr == EVR_LT || vr == EVR_ST || vr == EVR_UT;
}

}  // namespace

// Turns the query into a flat list of keys with their rules and patterns, once, so that matching a
// file does not have to read the query tree again.
void WorklistDatabase::prepareQuery() {
    queryKeys_.clear();
    // Has to come before any key is prepared: converting the patterns to UTF-8 uses the converter
    // chosen here.
    textMatcher_.setQueryCharset(worklist::childTextValue(*query_, DCM_SpecificCharacterSet));
    auto prepare = [this](DcmElement& element, int level) {
        QueryKey prepared;
        prepared.tag = element.tag();
        const DcmTagId key = prepared.tag.key();
        prepared.hasValue = hasValue(element);
        prepared.sequence = worklist::isSequence(element);
        prepared.returnKey = isSupportedReturnKey(key.group(), key.element(), level);
        prepared.wholeSequence =
            prepared.sequence && prepared.returnKey && isWholeSequenceKey(key.group(), key.element(), level);
        KeyRule rule = KeyRule::Ignored;
        // At the top level only the patient's name and ID are compared; other plain keys keep the
        // rule Ignored and count merely as asked for.
        if (level == 0 && !prepared.sequence && (key == DCM_PatientsName || key == DCM_PatientID)) {
            rule = KeyRule::NameOrId;
        } else if (level == 1 && prepared.tag.evr() != EVR_UL) {
            rule = itemKeyRule(key);
        }
        prepared.rule = uint8_t(rule);
        // A misplaced step key has the rule Ignored at this level, so its pattern would not be
        // stored; it is kept here because moveStepKeysIntoItem copies it into the item.
        const bool movedLater = level == 0 && lenientQuery_ && !prepared.sequence &&
                                isMisplacedStepKey(key.group(), key.element());
        if ((rule != KeyRule::Ignored || movedLater) && prepared.hasValue) {
            prepared.pattern = std::string(textValue(element));
        }
        const bool wildcard = rule == KeyRule::NameOrId || rule == KeyRule::Wildcard || rule == KeyRule::AnyValue;
        if (wildcard && isCharsetText(prepared.tag.evr())) {
            prepared.charsetText = true;
            prepared.foldCase = namesIgnoreCase_ && prepared.tag.evr() == EVR_PN;
            if (prepared.hasValue) {
                // If the conversion fails, hasUtf8 is false and the raw pattern alone is used.
                prepared.hasUtf8 = textMatcher_.queryTextToUtf8(prepared.pattern, prepared.patternUtf8);
            }
        }
        return prepared;
    };
    const uint32_t count = query_->childCount();
    queryKeys_.reserve(count);
    for (uint32_t n = 0; n < count; ++n) {
        DcmElement* element = query_->child(n);
        if (element == nullptr) continue;
        QueryKey prepared = prepare(*element, 0);
        if (prepared.sequence) {
            // Only the first item of a query sequence is read; further items have no effect.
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
        // Items are judged one by one only when the query item holds something to compare. An
        // empty item asks for all items, and whole sequences are returned without matching.
        prepared.matchItems = prepared.sequence && prepared.hasValue && !prepared.emptyItem && !prepared.wholeSequence;
        queryKeys_.push_back(std::move(prepared));
    }
    // The lenient move has to come first: a station key moved in from the top level then counts as
    // named by the query. The other way round, the caller's title would already fill the item's
    // key and the query's own station would be passed over.
    if (lenientQuery_) moveStepKeysIntoItem();
    if (useCallerStation_) applyCallerStation();
}

// Finds the key of the step sequence or adds one. Adding inserts into queryKeys_, so iterators,
// pointers and references into it that were taken earlier may no longer be valid.
std::vector<WorklistDatabase::QueryKey>::iterator WorklistDatabase::stepSequenceKey() {
    auto sequenceKey = std::find_if(queryKeys_.begin(), queryKeys_.end(), [](const QueryKey& key) {
        return key.sequence && key.tag.key() == DCM_ScheduledProcedureStepSequence;
    });
    if (sequenceKey != queryKeys_.end()) return sequenceKey;
    // No step sequence asked for: the files are still scoped by their
    // steps, but the responses carry none.
    QueryKey added;
    // matchItems is still false on the new key; both callers set it right after this returns.
    added.tag = DcmTag(DCM_ScheduledProcedureStepSequence, EVR_SQ);
    added.hasValue = true;
    added.sequence = true;
    added.matchOnly = true;
    auto after = std::find_if(queryKeys_.begin(), queryKeys_.end(),
                              [](const QueryKey& key) { return DCM_ScheduledProcedureStepSequence < key.tag.key(); });
    // The new key goes before the first higher tag, so keys in ascending order stay so: between
    // (0010,0010) and (0040,1001), for example.
    return queryKeys_.insert(after, std::move(added));
}

void WorklistDatabase::moveStepKeysIntoItem() {
    // Collected first: adding the sequence key may move the keys.
    std::vector<size_t> moved;
    for (size_t n = 0; n < queryKeys_.size(); ++n) {
        const DcmTagId key = queryKeys_[n].tag.key();
        if (!queryKeys_[n].sequence && isMisplacedStepKey(key.group(), key.element())) moved.push_back(n);
    }
    if (moved.empty()) return;
    std::vector<QueryKey> topKeys;
    for (size_t n : moved) {
        QueryKey& top = queryKeys_[n];
        top.answeredFromItem = true;
        if (verbose_) {
            outputLine("Lenient query: " + top.tag.key().toString() + " " + top.tag.tagName() +
                       " matched in the Scheduled Procedure Step Sequence item");
        }
        // Copied rather than referenced, because stepSequenceKey below may move the whole vector.
        if (top.hasValue) topKeys.push_back(top);
    }
    if (topKeys.empty()) return;  // asked for only: nothing to match
    auto sequenceKey = stepSequenceKey();
    // Set even if the query's own item was empty, since there is now something to compare.
    sequenceKey->matchItems = true;
    std::vector<QueryKey>& itemKeys = sequenceKey->itemKeys;
    for (const QueryKey& top : topKeys) {
        const DcmTagId key = top.tag.key();
        auto inItem = std::find_if(itemKeys.begin(), itemKeys.end(),
                                   [key](const QueryKey& itemKey) { return itemKey.tag.key() == key; });
        if (inItem != itemKeys.end() && inItem->hasValue) continue;  // the item's own value counts
        if (inItem == itemKeys.end()) {
            QueryKey added;
            added.tag = top.tag;
            added.matchOnly = true;
            // insert may move the vector, so the iterator it returns replaces the old one.
            inItem = itemKeys.insert(itemKeys.end(), std::move(added));
        }
        // Reached for a new key and also for one the item holds without a value: in both cases the
        // value from the top level applies.
        inItem->hasValue = true;
        inItem->rule = uint8_t(itemKeyRule(key));
        inItem->pattern = top.pattern;
    }
}

// Limits the steps to those listing the caller's title, unless the query names a station itself. A
// station key that is present but blank does not count as naming one and is filled in too.
void WorklistDatabase::applyCallerStation() {
    auto sequenceKey = stepSequenceKey();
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
    // This replaces the rule AnyValue, so wildcard characters in the title are compared literally.
    station->rule = uint8_t(KeyRule::ExactStation);
    station->pattern = callerStation_;
}

bool WorklistDatabase::matchItem(const std::vector<QueryKey>& itemKeys, DcmItem& fileItem) {
    // Starting from false means that at least one key has to take part: an item query made up of
    // Ignored keys alone matches no step.
    bool matched = false;
    worklist::ChildCursor file(fileItem);
    for (const QueryKey& queryKey : itemKeys) {
        const auto rule = KeyRule(queryKey.rule);
        if (rule == KeyRule::Ignored) continue;
        if (!queryKey.hasValue) {
            // A key without a value accepts whatever the file holds, but still counts as having
            // taken part.
            matched = true;
            continue;
        }
        const std::string_view value = file.text(queryKey.tag.key());
        switch (rule) {
            case KeyRule::Wildcard: matched = matchTextKey(queryKey, value, false); break;
            case KeyRule::AnyValue: matched = matchTextKey(queryKey, value, true); break;
            case KeyRule::Time: matched = matchTime(value, queryKey.pattern); break;
            case KeyRule::Date: matched = matchDate(value, queryKey.pattern); break;
            case KeyRule::ExactStation: matched = matchAnyValueExactly(value, queryKey.pattern); break;
            case KeyRule::SingleValue: matched = matchSingleValue(value, queryKey.pattern); break;
            // Neither arrives here: Ignored was skipped above, and NameOrId is given only at the
            // top level. With no default case, compilers that check enum switches can report a new
            // rule that is not handled.
            case KeyRule::Ignored:
            case KeyRule::NameOrId: break;
        }
        // The keys are joined by "and", so the first one that fails settles the item.
        if (!matched) return false;
    }
    return matched;
}

namespace {

bool isFinishedStep(DcmItem& stepItem) {
    std::string_view status = worklist::childTextValue(stepItem, DCM_ScheduledProcedureStepStatus);
    while (!status.empty() && status.back() == ' ') status.remove_suffix(1);
    // The comparison is exact, case included; an empty or different status counts as not finished.
    return status == "COMPLETED" || status == "DISCONTINUED";
}

// True when the entry has step items and every one is finished.
bool onlyFinishedSteps(DcmDataset& fileDataset) {
    DcmSequenceOfItems* steps = worklist::findChildSequence(fileDataset, DCM_ScheduledProcedureStepSequence);
    // An entry without steps is not taken as finished, so it goes on to normal matching.
    if (steps == nullptr || steps->itemCount() == 0) return false;
    for (uint32_t i = 0; i < steps->itemCount(); ++i) {
        DcmItem* item = steps->peekItem(i);
        if (item == nullptr || !isFinishedStep(*item)) return false;
    }
    return true;
}

}  // namespace

bool WorklistDatabase::matchesQuery(DcmDataset& fileDataset, std::vector<uint32_t>& keptItems) {
    // For each sequence key in the order of queryKeys_, the list gets either kAllItems or a count
    // followed by that many item numbers: keeping steps 0 and 2 of three gives 2, 0, 2. Other keys
    // add nothing. When the function returns false the list may be half filled and must not be
    // used.
    keptItems.clear();
    // Needed besides the test per item below, which runs only if the query has a step sequence
    // key.
    if (hideFinished_ && onlyFinishedSteps(fileDataset)) return false;
    bool matched = false;
    worklist::ChildCursor file(fileDataset);
    // Has to be set before the first text comparison, which reads values in this set.
    textMatcher_.setFileCharset(file.text(DCM_SpecificCharacterSet));
    for (const QueryKey& queryKey : queryKeys_) {
        const DcmTagId key = queryKey.tag.key();
        if (!queryKey.sequence) {
            if (KeyRule(queryKey.rule) == KeyRule::NameOrId) {
                if (queryKey.hasValue && !matchTextKey(queryKey, file.text(key), false)) return false;
                matched = true;
            } else if (!queryKey.hasValue) {
                // Any other key takes part only as "asked for".
                matched = true;
            }
            continue;
        }
        // Finished steps are judged item by item even when the query asks
        // for the whole sequence.
        const bool hiding = hideFinished_ && key == DCM_ScheduledProcedureStepSequence;
        // With nothing to compare and nothing to hide, all items are kept without looking at the
        // file's sequence.
        if (!queryKey.matchItems && !hiding) {
            keptItems.push_back(kAllItems);
            matched = true;
            continue;
        }
        DcmSequenceOfItems* fileSequence = file.findSequence(key);
        if (fileSequence == nullptr) {
            // A sequence the file lacks still gets its entry, so the list stays in step with the
            // keys. It neither refuses the file nor counts as a match.
            keptItems.push_back(kAllItems);
            continue;
        }
        // Each item is judged alone; the ones that do not match are left
        // out of the response, not removed from the file.
        const size_t countAt = keptItems.size();
        // A place for the count, filled in once the items are judged; its position is remembered
        // as an index because push_back may move the buffer.
        keptItems.push_back(0);
        const uint32_t items = fileSequence->itemCount();
        for (uint32_t i = 0; i < items; ++i) {
            DcmItem* fileItem = fileSequence->peekItem(i);
            if (fileItem == nullptr || (hiding && isFinishedStep(*fileItem))) continue;
            if (!queryKey.matchItems || matchItem(queryKey.itemKeys, *fileItem)) keptItems.push_back(i);
        }
        const uint32_t kept = uint32_t(keptItems.size() - countAt - 1);
        // A sequence that loses all its items refuses the whole entry, whatever the other keys
        // say.
        if (kept == 0) return false;
        keptItems[countAt] = kept;
        matched = true;
    }
    return matched;
}

bool WorklistDatabase::matchTextKey(const QueryKey& queryKey, std::string_view value, bool anyValue) {
    if (!queryKey.charsetText) {
        return anyValue ? matchAnyValue(value, queryKey.pattern) : matchWildcard(value, queryKey.pattern);
    }
    // A null UTF-8 pattern tells the matcher to skip conversion and compare in the file's own set.
    return textMatcher_.match(value, queryKey.pattern, queryKey.hasUtf8 ? &queryKey.patternUtf8 : nullptr, anyValue,
                              queryKey.foldCase);
}

namespace {

// A value that a store may compare for equality where matching would: not
// empty, no wildcard, no value separator, nothing but printable ASCII (no
// character set can make it another text), no padding at either end.
bool isPlainValue(std::string_view value) {
    if (value.empty() || value.front() == ' ' || value.back() == ' ') return false;
    for (char c : value) {
        // Bytes above 0x7f are refused whether char is signed or not: as negative numbers they
        // fall below 0x20, otherwise they lie above 0x7e.
        if (c < 0x20 || c > 0x7e || c == '*' || c == '?' || c == '\\') return false;
    }
    return true;
}

// A date key's pattern as the normalised bounds of its range; false when
// matching would not read it as one (matchRange then matches nothing, which
// the store need not know).
bool dateRange(std::string_view pattern, std::string& from, std::string& to) {
    pattern = withoutTrailingWhitespace(pattern);
    const size_t dash = pattern.find('-');
    auto bound = [](std::string_view text, std::string& out) {
        // An empty side is an open bound and leaves out untouched, so the caller has to pass in
        // empty strings.
        if (text.empty()) return true;
        const std::optional<std::string> normal = normaliseDate(text);
        if (!normal) return false;
        out = *normal;
        return true;
    };
    // A single date becomes both bounds: "20240105" gives from and to alike. A blank pattern
    // passes both calls, and the last test turns it away.
    if (dash == std::string_view::npos) return bound(pattern, from) && bound(pattern, to) && !from.empty();
    // A second dash is refused here, just as matchRange finds no match for it.
    if (pattern.find('-', dash + 1) != std::string_view::npos) return false;
    return bound(pattern.substr(0, dash), from) && bound(pattern.substr(dash + 1), to);
}

}  // namespace

// Derives from the prepared keys the conditions that a store can test by plain comparison, so
// prepareQuery has to run first. The filter may be wider than the query but must never be
// narrower, or matching entries would be lost; a key that cannot be expressed exactly is therefore
// left out.
void WorklistDatabase::prepareEntryFilter() {
    // Starts from an empty filter, so that no condition of an earlier query stays in force.
    entryFilter_ = EntryFilter();
    for (const QueryKey& queryKey : queryKeys_) {
        const DcmTagId key = queryKey.tag.key();
        if (!queryKey.sequence) {
            // Values of odd length come padded: matching ignores the
            // trailing blank, and so does the narrowing.
            const std::string_view id = withoutTrailingWhitespace(queryKey.pattern);
            // The patient's name is not used for narrowing, as its matching may ignore case and
            // convert character sets; the ID is used only when equality means the same as
            // matching.
            if (key == DCM_PatientID && KeyRule(queryKey.rule) == KeyRule::NameOrId && queryKey.hasValue &&
                isPlainValue(id))
                entryFilter_.patientId = std::string(id);
            continue;
        }
        // Keys inside the item narrow only if matchesQuery will really judge the items by them.
        if (key != DCM_ScheduledProcedureStepSequence || !queryKey.matchItems) continue;
        for (const QueryKey& itemKey : queryKey.itemKeys) {
            if (!itemKey.hasValue) continue;
            const DcmTagId itemTag = itemKey.tag.key();
            const auto rule = KeyRule(itemKey.rule);
            const std::string_view value = withoutTrailingWhitespace(itemKey.pattern);
            const bool plain = isPlainValue(value);
            if (itemTag == DCM_ScheduledStationAETitle &&
                (rule == KeyRule::AnyValue || rule == KeyRule::ExactStation) && plain) {
                // Both station rules narrow through this one field, since a plain value has no
                // wildcards and either rule then looks for it among the listed stations.
                entryFilter_.stationAeTitle = std::string(value);
            } else if (itemTag == DCM_Modality && rule == KeyRule::Wildcard && plain) {
                entryFilter_.modality = std::string(value);
            } else if (itemTag == DCM_ScheduledProcedureStepStatus && rule == KeyRule::SingleValue) {
                const std::string_view status = withoutTrailingWhitespace(itemKey.pattern);
                // A status with a leading blank is not plain and narrows nothing, although
                // matchSingleValue would trim it; the result is only more candidates.
                if (isPlainValue(status)) entryFilter_.stepStatus = std::string(status);
            } else if (itemTag == DCM_ScheduledProcedureStepStartDate && rule == KeyRule::Date) {
                std::string from, to;
                // The bounds are taken over only on success, because a failed call may already
                // have written one of them.
                if (dateRange(itemKey.pattern, from, to)) {
                    entryFilter_.startDateFrom = from;
                    entryFilter_.startDateTo = to;
                }
            }
        }
    }
}

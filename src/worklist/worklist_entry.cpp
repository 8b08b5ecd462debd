#include "worklist/worklist_entry.h"

#include <algorithm>
#include <cstring>

#include "data/dictionary/dictionary.h"
#include "data/dictionary/keyword.h"
#include "data/dictionary/tag_keys.h"
#include "data/dictionary/uid.h"
#include "data/file/file_format.h"
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/tree/key_path.h"
#include "data/tree/sequence.h"
#include "data/values/value_rules.h"
#include "worklist/worklist_file_check.h"
#include "worklist/worklist_keys.h"

namespace {

// Longest name part kept from an accession number; far below any file
// system's name limit.
constexpr size_t kMaxNamePartLength = 64;

bool isSequenceElement(const DcmElement& element) { return element.tag().evr() == EVR_SQ; }

// The element's whole text (values with their backslashes), or false when
// it holds no text.
bool textOf(DcmElement& element, std::string& text) {
    if (!element.tag().vr().isString()) return false;
    if (element.length() == 0) {
        text.clear();
        return true;
    }
    return element.getFullString(text, false).good();
}

std::string trimmedTrailing(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

bool holdsNonAscii(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// Calls visit(element, sequence, itemIndex) for every element of the item
// and of the items of its sequences; sequence is null at the top.
template <class Visit>
bool forEveryElement(DcmItem& item, Visit visit, DcmElement* sequence = nullptr, uint32_t index = 0) {
    for (uint32_t n = 0; n < item.childCount(); ++n) {
        DcmElement* element = item.child(n);
        if (element == nullptr) continue;
        if (!visit(*element, sequence, index)) return false;
        if (!isSequenceElement(*element)) continue;
        auto& items = static_cast<DcmSequenceOfItems&>(*element);
        for (uint32_t i = 0; i < items.itemCount(); ++i) {
            DcmItem* child = items.itemAt(i);
            if (child != nullptr && !forEveryElement(*child, visit, element, i)) return false;
        }
    }
    return true;
}

DcmSequenceOfItems* stepSequence(DcmDataset& dataset) {
    for (uint32_t n = 0; n < dataset.childCount(); ++n) {
        DcmElement* element = dataset.child(n);
        if (element != nullptr && element->tag().key() == DCM_ScheduledProcedureStepSequence &&
            isSequenceElement(*element))
            return static_cast<DcmSequenceOfItems*>(element);
    }
    return nullptr;
}

// The keyword people type for the attribute (permanent text).
const char* nameOf(DcmTagId key) {
    const char* keyword = keywordOf(key);
    return keyword != nullptr ? keyword : DcmTag(key).tagName();
}

std::string nameWithTag(DcmTagId key) { return std::string(nameOf(key)) + " " + key.toString(); }

// The dictionary's VR and value multiplicity for a key; false for keys it
// does not know.
bool dictionaryFacts(DcmTagId key, DcmEVR& vr, bool& singleValued) {
    const DcmDictionaryEntry* entry = dataDictionary.get().lookup(key);
    if (entry != nullptr) {
        vr = entry->vr().evr();
        singleValued = entry->vmMax() == 1;
    }
    return entry != nullptr;
}

}  // namespace

std::string attributeName(const DcmElement& element, const DcmElement* sequence, uint32_t item) {
    const std::string own = nameWithTag(element.tag().key());
    if (sequence == nullptr) return own;
    return std::string(nameOf(sequence->tag().key())) + "[" + std::to_string(item) + "]." + own;
}

std::string childText(DcmItem& item, DcmTagId key) {
    for (uint32_t n = 0; n < item.childCount(); ++n) {
        DcmElement* element = item.child(n);
        if (element == nullptr || element->tag().key() != key) continue;
        std::string text;
        return textOf(*element, text) ? trimmedTrailing(text) : std::string();
    }
    return "";
}

EntryIdentity entryIdentityOf(DcmItem& dataset) {
    EntryIdentity identity;
    identity.patientId = childText(dataset, DCM_PatientID);
    identity.patientName = childText(dataset, DCM_PatientsName);
    identity.accessionNumber = childText(dataset, DCM_AccessionNumber);
    identity.studyInstanceUid = childText(dataset, DCM_StudyInstanceUID);
    return identity;
}

bool entryHoldsNonAscii(DcmDataset& dataset) {
    bool nonAscii = false;
    forEveryElement(dataset, [&nonAscii](DcmElement& element, DcmElement*, uint32_t) {
        std::string text;
        if (textOf(element, text) && holdsNonAscii(text)) nonAscii = true;
        return !nonAscii;
    });
    return nonAscii;
}

bool namesUtf8(DcmDataset& dataset) {
    return childText(dataset, DCM_SpecificCharacterSet).find("ISO_IR 192") != std::string::npos;
}

EntryCompletion completeEntry(DcmDataset& dataset) {
    EntryCompletion completion;
    if (childText(dataset, DCM_StudyInstanceUID).empty()) {
        char uid[kMaxUidLength + 1];
        completion.generatedStudyUid = generateUid(uid);
        (void)putTextElement(dataset, DCM_StudyInstanceUID, completion.generatedStudyUid);  // checked below
    }
    if (entryHoldsNonAscii(dataset) && childText(dataset, DCM_SpecificCharacterSet).empty())
        (void)putTextElement(dataset, DCM_SpecificCharacterSet, "ISO_IR 192");

    auto warnEmpty = [&completion](const std::string& where) {
        completion.warnings.push_back(where + " is empty: modalities may not show the entry");
    };
    for (DcmTagId key : {DCM_PatientsName, DCM_PatientID, DCM_AccessionNumber}) {
        if (childText(dataset, key).empty()) warnEmpty(nameWithTag(key));
    }
    if (DcmSequenceOfItems* steps = stepSequence(dataset)) {
        for (uint32_t i = 0; i < steps->itemCount(); ++i) {
            DcmItem* step = steps->itemAt(i);
            if (step != nullptr && childText(*step, DCM_ScheduledProcedureStepStartDate).empty())
                warnEmpty(std::string(nameOf(DCM_ScheduledProcedureStepSequence)) + "[" + std::to_string(i) + "]." +
                          nameWithTag(DCM_ScheduledProcedureStepStartDate));
        }
    }
    return completion;
}

bool checkEntry(DcmDataset& dataset, std::string& problem) {
    // First the server's own check, so the tool refuses whatever the scan
    // would refuse.
    DcmElement* offending = nullptr;
    switch (checkWorklistFileStructure(dataset, offending)) {
        case WorklistFileFault::None: break;
        case WorklistFileFault::MissingStepSequence:
            problem = nameWithTag(DCM_ScheduledProcedureStepSequence) + " is missing";
            return false;
        case WorklistFileFault::UnsupportedAttribute: {
            const DcmTagId key = offending->tag().key();
            problem = nameWithTag(key) + " is not supported in a worklist entry";
            if (isSupportedReturnKey(key.group(), key.element(), 1))
                problem = nameWithTag(key) + " belongs in the " + nameOf(DCM_ScheduledProcedureStepSequence) +
                          " item, not at the top level";
            else if (isSupportedReturnKey(key.group(), key.element(), 0))
                problem = nameWithTag(key) + " belongs at the top level, not in a sequence item";
            return false;
        }
    }
    DcmSequenceOfItems* steps = stepSequence(dataset);
    if (steps == nullptr) {
        problem = nameWithTag(DCM_ScheduledProcedureStepSequence) + " must be at the top level";
        return false;
    }
    if (steps->itemCount() == 0) {
        problem = nameWithTag(DCM_ScheduledProcedureStepSequence) + " has no item";
        return false;
    }
    if (steps->itemCount() > kMaxEntrySteps) {
        problem = nameWithTag(DCM_ScheduledProcedureStepSequence) + " has " + std::to_string(steps->itemCount()) +
                  " items, more than the limit of " + std::to_string(kMaxEntrySteps);
        return false;
    }
    // The scan looks at the first item only; every step is checked here.
    for (uint32_t i = 0; i < steps->itemCount(); ++i) {
        DcmItem* step = steps->itemAt(i);
        if (step == nullptr) continue;
        for (uint32_t n = 0; n < step->childCount(); ++n) {
            DcmElement* element = step->child(n);
            const DcmTagId key = element->tag().key();
            if (!isSupportedReturnKey(key.group(), key.element(), 1)) {
                problem = attributeName(*element, steps, i) + " is not supported in a scheduled step item";
                return false;
            }
        }
    }

    ValueRuleOptions options;
    options.utf8 = namesUtf8(dataset);
    return forEveryElement(dataset, [&](DcmElement& element, DcmElement* sequence, uint32_t index) {
        const DcmTagId key = element.tag().key();
        DcmEVR vr = EVR_unknownLong;
        bool singleValued = false;
        if (!dictionaryFacts(key, vr, singleValued)) {
            problem = attributeName(element, sequence, index) + " is not in the data dictionary";
            return false;
        }
        if (vr != element.tag().evr()) {
            problem = attributeName(element, sequence, index) + " has VR " + element.tag().vr().vrName() + ", but " +
                      DcmVrType(vr).vrName() + " is its VR";
            return false;
        }
        std::string text;
        if (!textOf(element, text)) return true;
        ValueRuleOptions own = options;
        own.singleValued = singleValued;
        const std::string reason = valueRuleViolation(vr, text, own);
        if (reason.empty()) return true;
        problem = attributeName(element, sequence, index) + ": value " + reason;
        return false;
    });
}

std::string safeFileNamePart(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    const std::string value = trimmedTrailing(text.substr(first));
    std::string part;
    for (char c : value) {
        if (part.size() == kMaxNamePartLength) break;
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        part.push_back(plain ? c : '_');
    }
    // A leading dot would hide the file (and "." or ".." name no file).
    if (!part.empty() && part.front() == '.') part.front() = '_';
    return part;
}

std::string entryKeyOf(DcmDataset& dataset) {
    // Blanks around a short string are no part of its value.
    const std::string text = childText(dataset, DCM_AccessionNumber);
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string entryHashedName(const std::string& accessionNumber, unsigned attempt) {
    // FNV-1a: stable across builds and runs, as a stored name must be.
    uint32_t hash = 2166136261u;
    auto mix = [&hash](unsigned char c) { hash = (hash ^ c) * 16777619u; };
    for (unsigned char c : accessionNumber) mix(c);
    if (attempt > 0) {
        mix(0x1f);
        mix(static_cast<unsigned char>('0' + attempt));
    }
    static const char kHex[] = "0123456789abcdef";
    std::string name = safeFileNamePart(accessionNumber) + "-";
    for (int shift = 28; shift >= 0; shift -= 4) name += kHex[(hash >> shift) & 15];
    return name + ".wl";
}

namespace {

// The names tried for a key after its plain one: a hash taken by an entry
// of another key (1 in 4 billion, or made so on purpose) has alternatives.
constexpr unsigned kHashedNameAttempts = 4;

// The accession number of stored entry bytes; false when they are no
// readable DICOM file (such an entry is no entry of any key).
bool storedAccessionNumber(const std::vector<uint8_t>& bytes, std::string& accessionNumber) {
    DcmFileFormat file;
    if (file.loadBytes(bytes.data(), bytes.size(), GroupLengthMode::WithoutGroupLength).bad() ||
        file.dataset() == nullptr)
        return false;
    accessionNumber = entryKeyOf(*file.dataset());
    return true;
}

}  // namespace

Condition storeKeyedEntry(WorklistStoreTransaction& transaction, PreparedEntry& entry, bool replace,
                          bool& replaced) {
    replaced = false;
    const std::string& key = entry.accessionNumber;
    // A UID made for this entry names no other: it is always a new entry.
    if (key.empty()) return transaction.putEntry(entry.name, entry.bytes, false);

    const std::string plain = safeFileNamePart(key) + ".wl";
    // The plain name is the key's own only when nothing was changed to make
    // it; it is looked at all the same, for entries named before the hash.
    const bool plainIsOwn = plain == key + ".wl";
    std::string free;
    for (unsigned n = 0; n <= kHashedNameAttempts; ++n) {
        const std::string name = n == 0 ? plain : entryHashedName(key, n - 1);
        if (!transaction.hasEntry(name)) {
            if (free.empty() && (n > 0 || plainIsOwn)) free = name;
            continue;
        }
        std::vector<uint8_t> stored;
        const Condition read = transaction.readEntry(name, stored);
        if (read.bad()) return read;
        std::string accession;
        if (!storedAccessionNumber(stored, accession) || accession != key) continue;
        entry.name = name;
        replaced = replace;
        // Without replace, the store's own answer for a name that is taken.
        return transaction.putEntry(name, entry.bytes, replace);
    }
    if (free.empty())
        return storeCondition(StoreCode::Exists, "every name for accession number \"" + key +
                                                     "\" is taken by an entry of another accession number");
    entry.name = free;
    return transaction.putEntry(free, entry.bytes, false);
}

bool encodeEntry(DcmFileFormat& file, std::vector<uint8_t>& bytes, std::string& problem, size_t maxBytes) {
    // A worklist file names the worklist model as its media storage class;
    // the rest of the meta header is completed while it is written.
    DcmMetaInfo* meta = file.metaInfo();
    if (meta == nullptr || !putTextElement(*meta, DCM_MediaStorageSOPClassUID, UID_FINDModalityWorklistInformationModel)) {
        problem = "cannot complete the meta header";
        return false;
    }
    const Condition written = file.saveBytes(bytes, TransferSyntaxId::LittleEndianExplicit);
    if (written.bad()) {
        problem = std::string("cannot encode the entry: ") + written.text();
        return false;
    }
    if (bytes.size() > maxBytes) {
        problem = "the entry is " + std::to_string(bytes.size()) + " bytes encoded, more than the limit of " +
                  std::to_string(maxBytes) + " bytes";
        return false;
    }
    return true;
}

bool prepareEntry(DcmFileFormat& file, bool fromJson, PreparedEntry& entry, std::string& problem) {
    DcmDataset& dataset = *file.dataset();
    EntryCompletion completion = completeEntry(dataset);
    // JSON text is Unicode: written under another character set its
    // letters beyond ASCII would be read as different ones.
    if (fromJson && !namesUtf8(dataset) && entryHoldsNonAscii(dataset)) {
        problem = "SpecificCharacterSet (0008,0005) is \"" + childText(dataset, DCM_SpecificCharacterSet) +
                  "\", but JSON text is UTF-8: give ISO_IR 192 or leave it out";
        return false;
    }
    if (!checkEntry(dataset, problem)) return false;
    entry.accessionNumber = entryKeyOf(dataset);
    if (entry.name.empty() && entry.accessionNumber.empty()) {
        std::string nameUid = completion.generatedStudyUid;
        if (nameUid.empty()) {
            char uid[kMaxUidLength + 1];
            nameUid = generateUid(uid);
        }
        entry.name = nameUid + ".wl";
    }
    entry.warnings = std::move(completion.warnings);
    return encodeEntry(file, entry.bytes, problem, entry.maxBytes);
}

bool setStepStatus(DcmDataset& dataset, const std::string& status, std::string& problem) {
    static const char* const kStatuses[] = {"SCHEDULED", "ARRIVED", "READY", "STARTED", "DISCONTINUED", "COMPLETED"};
    bool known = false;
    for (const char* name : kStatuses) known = known || status == name;
    if (!known) {
        problem = nameWithTag(DCM_ScheduledProcedureStepStatus) + ": not a step status: \"" + status +
                  "\" (SCHEDULED, ARRIVED, READY, STARTED, DISCONTINUED or COMPLETED)";
        return false;
    }
    // An entry being made may have no step yet: the status makes item 0.
    DcmSequenceOfItems* steps = stepSequence(dataset);
    const uint32_t count = steps == nullptr ? 1 : std::max<uint32_t>(1, steps->itemCount());
    for (uint32_t i = 0; i < count; ++i) {
        DcmKey key;
        Condition done = parseKey(std::string(nameOf(DCM_ScheduledProcedureStepSequence)) + "[" + std::to_string(i) +
                                      "]." + nameOf(DCM_ScheduledProcedureStepStatus) + "=" + status,
                                  key);
        if (done.good()) done = applyKey(dataset, key);
        if (done.bad()) {
            problem = done.text();
            return false;
        }
    }
    return true;
}

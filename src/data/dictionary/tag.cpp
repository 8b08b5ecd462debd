/*
 * Formats tags as text, decides which may be signed, and fills in a tag's VR and name from the
 * process dictionary. Construction from a bare key looks up the VR at once, while the name is
 * fetched by tagName() and cached in the tag when found.
 */
#include "data/dictionary/tag.h"

#include <cstdio>
#include <ostream>

#include "data/dictionary/dictionary.h"
#include "foundation/condition_codes.h"

namespace {
const char kUnknownTagName[] = "Unknown Tag & Data";
}  // namespace

bool DcmTagId::isSignable() const {
    if (element_ == 0x0000) return false;
    if (group_ == 0x0008 && element_ == 0x0001) return false;
    // The range takes in groups 0000 to 0007, so (0002,0010) is refused here while (0008,0018)
    // passes every test.
    if (group_ <= 0x0007 || group_ == 0xfffa) return false;
    if (group_ == 0x4ffe && element_ == 0x0001) return false;
    if (group_ == 0xfffc && element_ == 0xfffc) return false;
    if (group_ == 0xfffe && (element_ == 0xe00d || element_ == 0xe0dd)) return false;
    return true;
}

char* DcmTagId::toString(char* buffer) const {
    if (group_ == 0xffff && element_ == 0xffff) {
        std::snprintf(buffer, 12, "(\?\?\?\?,\?\?\?\?)");
    } else {
        std::snprintf(buffer, 12, "(%04x,%04x)", unsigned(group_), unsigned(element_));
    }
    return buffer;
}

std::string DcmTagId::toString() const {
    char buffer[12];
    return toString(buffer);
}

std::ostream& operator<<(std::ostream& stream, DcmTagId key) {
    char buffer[12];
    return stream << key.toString(buffer);
}

DcmTag::DcmTag() : vr_(EVR_unknownLong), state_(State::InvalidTag) {}

DcmTag::DcmTag(DcmTagId key) : DcmTagId(key), vr_(EVR_unknownLong), state_(State::InvalidTag) { lookupVR(); }

DcmTag::DcmTag(uint16_t group, uint16_t element) : DcmTag(DcmTagId(group, element)) {}

DcmTag::DcmTag(uint16_t group, uint16_t element, DcmVrType vr) : DcmTag(DcmTagId(group, element), vr) {}

Condition DcmTag::condition() const {
    switch (state_) {
        case State::Normal: return EC_Normal;
        case State::InvalidTag: return EC_InvalidTag;
        case State::InvalidVR: return EC_InvalidVR;
    }
    return EC_Normal;
}

// A miss changes nothing, so the InvalidTag state and unknown VR preset by the constructor remain.
void DcmTag::lookupVR() {
    const DcmDictionaryEntry* entry = dataDictionary.get().lookup(*this);
    if (entry != nullptr) {
        vr_ = entry->vr();
        state_ = State::Normal;
    }
}

const char* DcmTag::tagName() const {
    if (name_ != nullptr) return name_;
    const DcmDictionaryEntry* entry = dataDictionary.get().lookup(*this);
    // Entry names outlive the entry (dictionary_entry.h), so the tag keeps
    // the pointer.
    if (entry != nullptr && entry->name() != nullptr && entry->name()[0] != '\0') name_ = entry->name();
    // The fallback text is not cached in name_, so a later call asks the dictionary again and can
    // find an entry added since.
    return name_ != nullptr ? name_ : kUnknownTagName;
}

bool DcmTag::isUnknownVR() const {
    DcmEVR evr = vr_.validEVR();
    return evr == EVR_unknownLong || evr == EVR_UN || evr == EVR_unknownShort;
}

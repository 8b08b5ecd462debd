// Matching worklist files against the query and building the response
// identifiers from the files kept.
#include "data/dataset.h"
#include "data/element_factory.h"
#include "data/file_format.h"
#include "data/tag_keys.h"
#include "worklist/worklist_database.h"
#include "worklist/worklist_element_access.h"
#include "worklist/worklist_keys.h"
#include "worklist/worklist_match.h"

namespace {

using worklist::hasValue;
using worklist::textValue;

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

enum class ItemKeyRule { Ignored, Wildcard, AnyValue, Date, Time };

ItemKeyRule itemKeyRule(DcmTagId key) {
    if (key == DCM_Modality || key == DCM_ScheduledPerformingPhysiciansName ||
        key == DCM_ScheduledProcedureStepLocation || key == DCM_CommentsOnTheScheduledProcedureStep) {
        return ItemKeyRule::Wildcard;
    }
    if (key == DCM_ScheduledStationAETitle || key == DCM_ScheduledStationName) return ItemKeyRule::AnyValue;
    if (key == DCM_ScheduledProcedureStepStartTime) return ItemKeyRule::Time;
    if (key == DCM_ScheduledProcedureStepStartDate) return ItemKeyRule::Date;
    return ItemKeyRule::Ignored;
}

// A new element with the tag and VR of `model`, holding `text` (nothing
// for an empty text); null when the factory makes none.
DcmElement* newTextElement(const DcmTag& model, std::string_view text) {
    DcmElement* element = nullptr;
    newElementForTag(element, DcmTag(model.key(), model.vr()), 0);
    if (element != nullptr && !text.empty()) element->putString(text.data(), text.size());
    return element;
}

void insertInto(DcmItem& item, DcmElement* element) {
    if (element != nullptr && item.insert(element, true).bad()) delete element;
}

}  // namespace

bool WorklistDatabase::matchItem(DcmItem& queryItem, DcmItem& fileItem) {
    bool matched = false;
    worklist::ChildCursor file(fileItem);
    const uint32_t count = queryItem.childCount();
    for (uint32_t n = 0; n < count; ++n) {
        DcmElement* element = queryItem.child(n);
        if (element == nullptr || element->tag().evr() == EVR_UL) continue;
        const DcmTagId key = element->tag().key();
        const ItemKeyRule rule = itemKeyRule(key);
        if (rule == ItemKeyRule::Ignored) continue;
        if (!hasValue(*element)) {
            matched = true;
            continue;
        }
        const std::string_view pattern = textValue(*element);
        const std::string_view value = file.text(key);
        switch (rule) {
            case ItemKeyRule::Wildcard: matched = matchWildcard(value, pattern); break;
            case ItemKeyRule::AnyValue: matched = matchAnyValue(value, pattern); break;
            case ItemKeyRule::Time: matched = matchTime(value, pattern); break;
            case ItemKeyRule::Date: matched = matchDate(value, pattern); break;
            case ItemKeyRule::Ignored: break;
        }
        if (!matched) return false;
    }
    return matched;
}

bool WorklistDatabase::matchesQuery(DcmDataset& fileDataset) {
    bool matched = false;
    worklist::ChildCursor file(fileDataset);
    const uint32_t count = query_->childCount();
    for (uint32_t n = 0; n < count; ++n) {
        DcmElement* element = query_->child(n);
        if (element == nullptr) continue;
        const DcmTagId key = element->tag().key();
        if (!worklist::isSequence(*element)) {
            if (key == DCM_PatientsName || key == DCM_PatientID) {
                if (hasValue(*element) && !matchWildcard(file.text(key), textValue(*element))) {
                    return false;
                }
                matched = true;
            } else if (!hasValue(*element)) {
                // Any other key takes part only as "asked for".
                matched = true;
            }
            continue;
        }
        auto& querySequence = static_cast<DcmSequenceOfItems&>(*element);
        DcmItem* queryItem = worklist::firstItem(querySequence);
        if (!hasValue(*element) || queryItem == nullptr || queryItem->childCount() == 0) {
            matched = true;
            continue;
        }
        DcmSequenceOfItems* fileSequence = file.findSequence(key);
        if (fileSequence == nullptr) continue;

        // From the last item to the first, so that removing one leaves the
        // positions still to visit in place; each item is judged alone.
        for (uint32_t i = fileSequence->itemCount(); i-- > 0;) {
            DcmItem* fileItem = fileSequence->itemAt(i);
            if (fileItem != nullptr && matchItem(*queryItem, *fileItem)) {
                matched = true;
            } else {
                delete fileSequence->remove(i);
            }
        }
        if (fileSequence->itemCount() == 0) return false;
    }
    return matched;
}

void WorklistDatabase::fillResponseItem(DcmItem* queryItem, DcmItem& fileItem, DcmItem& responseItem) {
    if (queryItem == nullptr || queryItem->childCount() == 0) {
        // An empty item asks for everything the file holds at this level.
        const uint32_t count = fileItem.childCount();
        for (uint32_t n = 0; n < count; ++n) {
            DcmElement* fileElement = fileItem.child(n);
            if (fileElement == nullptr) continue;
            const DcmTagId key = fileElement->tag().key();
            const bool returned = isSupportedReturnKey(key.group(), key.element(), 1);
            insertInto(responseItem,
                       newTextElement(fileElement->tag(), returned ? textValue(*fileElement) : std::string_view()));
        }
        return;
    }
    worklist::ChildCursor file(fileItem);
    const uint32_t count = queryItem->childCount();
    for (uint32_t n = 0; n < count; ++n) {
        DcmElement* queryElement = queryItem->child(n);
        if (queryElement == nullptr) continue;
        const DcmTagId key = queryElement->tag().key();
        const bool returned = isSupportedReturnKey(key.group(), key.element(), 1);
        insertInto(responseItem,
                   newTextElement(queryElement->tag(), returned ? file.text(key) : std::string_view()));
    }
}

std::unique_ptr<DcmDataset> WorklistDatabase::nextFindResponse(uint16_t& status) {
    auto response = std::make_unique<DcmDataset>();
    if (results_.empty()) {
        status = WorklistStatus::Success;
        return response;
    }
    // Kept files have long left the caches: fetch the next one's tree while
    // this one is answered.
    if (results_.size() > 1) results_[1].arena->prefetch();
    DcmDataset* fileDataset = results_.front().file->dataset();
    if (fileDataset == nullptr) {
        results_.pop_front();
        status = unsupportedKeys_ ? WorklistStatus::PendingWarning : WorklistStatus::Pending;
        return response;
    }
    worklist::ChildCursor file(*fileDataset);

    const uint32_t count = query_->childCount();
    for (uint32_t n = 0; n < count; ++n) {
        DcmElement* queryElement = query_->child(n);
        if (queryElement == nullptr) continue;
        const DcmTag& tag = queryElement->tag();
        const DcmTagId key = tag.key();

        if (worklist::isSequence(*queryElement)) {
            DcmElement* created = newTextElement(tag, {});
            if (created == nullptr || !worklist::isSequence(*created)) {
                insertInto(*response, created);
                continue;
            }
            auto* responseSequence = static_cast<DcmSequenceOfItems*>(created);
            auto& querySequence = static_cast<DcmSequenceOfItems&>(*queryElement);
            DcmItem* queryItem = worklist::firstItem(querySequence);
            if (DcmSequenceOfItems* fileSequence = file.findSequence(key)) {
                const uint32_t items = fileSequence->itemCount();
                for (uint32_t i = 0; i < items; ++i) {
                    DcmItem* fileItem = fileSequence->itemAt(i);
                    if (fileItem == nullptr) continue;
                    auto* responseItem = new DcmItem();
                    responseSequence->append(responseItem);
                    fillResponseItem(queryItem, *fileItem, *responseItem);
                }
            }
            insertInto(*response, responseSequence);
        } else if (!isSupportedReturnKey(key.group(), key.element(), 0)) {
            insertInto(*response, newTextElement(tag, {}));
        } else if (tag.evr() == EVR_US) {
            DcmElement* created = newTextElement(tag, {});
            DcmElement* fileElement = file.find(key);
            uint16_t number = 0;
            if (created != nullptr && fileElement != nullptr && fileElement->getUint16At(number, 0).good()) {
                created->putUint16At(number, 0);
            }
            insertInto(*response, created);
        } else {
            insertInto(*response, newTextElement(tag, file.text(key)));
        }
    }
    results_.pop_front();
    status = unsupportedKeys_ ? WorklistStatus::PendingWarning : WorklistStatus::Pending;
    return response;
}

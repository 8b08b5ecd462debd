// Matching worklist files against the query and building the response
// identifiers from the files kept.
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/file/file_format.h"
#include "data/dictionary/tag_keys.h"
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

// How a query element takes part in matching.
enum class KeyRule : uint8_t { Ignored, NameOrId, Wildcard, AnyValue, Date, Time };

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
        queryKeys_.push_back(std::move(prepared));
    }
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
        if (!queryKey.hasValue || queryKey.emptyItem) {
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

void WorklistDatabase::fillResponseItem(const QueryKey& sequenceKey, DcmItem& fileItem, DcmItem& responseItem) {
    if (sequenceKey.emptyItem) {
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
    for (const QueryKey& queryKey : sequenceKey.itemKeys) {
        insertInto(responseItem, newTextElement(queryKey.tag, queryKey.returnKey ? file.text(queryKey.tag.key())
                                                                                 : std::string_view()));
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

    for (const QueryKey& queryKey : queryKeys_) {
        const DcmTag& tag = queryKey.tag;
        const DcmTagId key = tag.key();

        if (queryKey.sequence) {
            DcmElement* created = newTextElement(tag, {});
            if (created == nullptr || !worklist::isSequence(*created)) {
                insertInto(*response, created);
                continue;
            }
            auto* responseSequence = static_cast<DcmSequenceOfItems*>(created);
            if (DcmSequenceOfItems* fileSequence = file.findSequence(key)) {
                const uint32_t items = fileSequence->itemCount();
                for (uint32_t i = 0; i < items; ++i) {
                    DcmItem* fileItem = fileSequence->itemAt(i);
                    if (fileItem == nullptr) continue;
                    auto* responseItem = new DcmItem();
                    responseSequence->append(responseItem);
                    fillResponseItem(queryKey, *fileItem, *responseItem);
                }
            }
            insertInto(*response, responseSequence);
        } else if (!queryKey.returnKey) {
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

// Building the response identifiers from the worklist files kept; matching
// lives in worklist_match.cpp.
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/file/file_format.h"
#include "data/dictionary/tag_keys.h"
#include "foundation/console.h"
#include "worklist/worklist_database.h"
#include "worklist/worklist_element_access.h"
#include "worklist/worklist_keys.h"

namespace {

using worklist::textValue;

// A value the response element cannot take (a query key sent with a VR
// that cannot hold the file's text, or no memory) leaves the element empty,
// never half set, and is said on the error stream.
void checkStored(DcmElement& element, const Condition& stored) {
    if (stored.good()) return;
    (void)element.clear();  // always Normal
    errorLine("WLDB: error: cannot put the value of " + element.tag().key().toString() + " " +
              element.tag().tagName() + " into the response: " + stored.text());
}

// A new element with the tag and VR of `model`, holding `text` (nothing
// for an empty text); null when the factory makes none.
DcmElement* newTextElement(const DcmTag& model, std::string_view text) {
    DcmElement* element = nullptr;
    (void)newElementForTag(element, DcmTag(model.key(), model.vr()), 0);  // a null element says it failed
    if (element != nullptr && !text.empty()) checkStored(*element, element->putString(text.data(), text.size()));
    return element;
}

void insertInto(DcmItem& item, DcmElement* element) {
    if (element != nullptr && item.insert(element, true).bad()) delete element;
}

constexpr const char kTooManyMatches[] = "Too many matches";

// A Specific Character Set value that names the default repertoire: no
// response needs it.
bool isDefaultCharacterSet(std::string_view value) {
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return value.empty() || value == "ISO_IR 6" || value == "ISO 2022 IR 6";
}

// A response sequence with the tag of `model` holding copies of every item
// of the file's sequence (none when the file has none). The copy reads the
// values, which records a status in them: under the shared tree's lock.
DcmElement* wholeSequenceCopy(const DcmTag& model, DcmSequenceOfItems* fileSequence, const WorklistTree& tree) {
    DcmElement* created = newTextElement(model, {});
    if (created == nullptr || fileSequence == nullptr || !worklist::isSequence(*created)) return created;
    auto& copy = static_cast<DcmSequenceOfItems&>(*created);
    MutexGuard guard(tree.statusReads);
    for (uint32_t i = 0; i < fileSequence->itemCount(); ++i) {
        if (DcmItem* item = fileSequence->peekItem(i)) (void)copy.append(new DcmItem(*item));
    }
    return created;
}

}  // namespace

void WorklistDatabase::fillResponseItem(const QueryKey& sequenceKey, DcmItem& fileItem, DcmItem& responseItem,
                                        const WorklistTree& tree) {
    if (sequenceKey.emptyItem) {
        // An empty item asks for everything the file holds at this level.
        const uint32_t count = fileItem.childCount();
        for (uint32_t n = 0; n < count; ++n) {
            DcmElement* fileElement = fileItem.child(n);
            if (fileElement == nullptr) continue;
            const DcmTagId key = fileElement->tag().key();
            const bool returned = isSupportedReturnKey(key.group(), key.element(), 1);
            if (returned && worklist::isSequence(*fileElement) && isWholeSequenceKey(key.group(), key.element(), 1)) {
                insertInto(responseItem, wholeSequenceCopy(fileElement->tag(),
                                                           static_cast<DcmSequenceOfItems*>(fileElement), tree));
                continue;
            }
            insertInto(responseItem,
                       newTextElement(fileElement->tag(), returned ? textValue(*fileElement) : std::string_view()));
        }
        return;
    }
    worklist::ChildCursor file(fileItem);
    for (const QueryKey& queryKey : sequenceKey.itemKeys) {
        if (queryKey.matchOnly) continue;
        if (queryKey.wholeSequence) {
            insertInto(responseItem, wholeSequenceCopy(queryKey.tag, file.findSequence(queryKey.tag.key()), tree));
            continue;
        }
        insertInto(responseItem, newTextElement(queryKey.tag, queryKey.returnKey ? file.text(queryKey.tag.key())
                                                                                 : std::string_view()));
    }
}

DcmItem* WorklistDatabase::firstMatchingStep(DcmDataset& fileDataset, const uint32_t* kept) const {
    DcmSequenceOfItems* steps = worklist::findChildSequence(fileDataset, DCM_ScheduledProcedureStepSequence);
    if (steps == nullptr) return nullptr;
    for (const QueryKey& queryKey : queryKeys_) {
        if (!queryKey.sequence) continue;
        const uint32_t selected = *kept++;
        if (queryKey.tag.key() == DCM_ScheduledProcedureStepSequence) {
            return steps->peekItem(selected == kAllItems ? 0 : kept[0]);
        }
        if (selected != kAllItems) kept += selected;
    }
    return steps->peekItem(0);
}

std::unique_ptr<DcmDataset> WorklistDatabase::nextFindResponse(uint16_t& status) {
    auto response = std::make_unique<DcmDataset>();
    if (results_.empty()) {
        // Matches beyond the answer cap: the list is cut, and the modality
        // must be told so.
        if (answered_ < matched_) {
            answered_ = matched_;
            setErrorComment(kTooManyMatches);
            status = WorklistStatus::OutOfResources;
            return response;
        }
        status = WorklistStatus::Success;
        return response;
    }
    ++answered_;
    // Kept files have long left the caches: fetch the next one's tree while
    // this one is answered.
    if (results_.size() > 1 && results_[1].tree) results_[1].tree->arena->prefetch();
    // A match kept as its bytes is decoded now, and freed with its answer.
    if (!results_.front().tree) {
        results_.front().tree = decodeForAnswers(*results_.front().fileBytes, results_.front().place);
        results_.front().wholeTree = false;
        if (!results_.front().tree) {
            errorLine("WLDB: error: a matching worklist file cannot be decoded again");
            setErrorComment(kStoreErrorComment);
            results_.clear();
            answered_ = matched_;
            status = WorklistStatus::UnableToProcess;
            return response;
        }
        heldTreeBytes_ += results_.front().tree->arena->capacity();
    }
    const WorklistTree& tree = *results_.front().tree;
    const uint32_t* kept = keptItems_.data() + results_.front().keptItems;
    worklist::ChildCursor file(*tree.dataset);

    bool askedForCharacterSet = false;
    for (const QueryKey& queryKey : queryKeys_) {
        // The items of a sequence that matched: all, or the listed ones.
        uint32_t selected = kAllItems;
        const uint32_t* positions = kept;
        if (queryKey.sequence) {
            selected = *kept++;
            positions = kept;
            if (selected != kAllItems) kept += selected;
        }
        if (queryKey.matchOnly) continue;
        const DcmTag& tag = queryKey.tag;
        const DcmTagId key = tag.key();
        if (key == DCM_SpecificCharacterSet) askedForCharacterSet = true;

        if (queryKey.wholeSequence) {
            insertInto(*response, wholeSequenceCopy(tag, file.findSequence(key), tree));
        } else if (queryKey.sequence) {
            DcmElement* created = newTextElement(tag, {});
            if (created == nullptr || !worklist::isSequence(*created)) {
                insertInto(*response, created);
                continue;
            }
            auto* responseSequence = static_cast<DcmSequenceOfItems*>(created);
            if (DcmSequenceOfItems* fileSequence = file.findSequence(key)) {
                const uint32_t items = selected == kAllItems ? fileSequence->itemCount() : selected;
                for (uint32_t i = 0; i < items; ++i) {
                    DcmItem* fileItem = fileSequence->peekItem(selected == kAllItems ? i : positions[i]);
                    if (fileItem == nullptr) continue;
                    auto* responseItem = new DcmItem();
                    (void)responseSequence->append(responseItem);  // refuses only a null item
                    fillResponseItem(queryKey, *fileItem, *responseItem, tree);
                }
            }
            insertInto(*response, responseSequence);
        } else if (queryKey.answeredFromItem) {
            DcmItem* first = firstMatchingStep(*tree.dataset, keptItems_.data() + results_.front().keptItems);
            insertInto(*response, newTextElement(tag, first != nullptr ? worklist::childTextValue(*first, key)
                                                                       : std::string_view()));
        } else if (!queryKey.returnKey) {
            insertInto(*response, newTextElement(tag, {}));
        } else if (tag.evr() == EVR_US) {
            DcmElement* created = newTextElement(tag, {});
            DcmElement* fileElement = file.find(key);
            uint16_t number = 0;
            bool read = false;
            if (created != nullptr && fileElement != nullptr) {
                // The read records its status in the element.
                MutexGuard guard(tree.statusReads);
                read = fileElement->getUint16At(number, 0).good();
            }
            if (read) checkStored(*created, created->putUint16At(number, 0));
            insertInto(*response, created);
        } else {
            insertInto(*response, newTextElement(tag, file.text(key)));
        }
    }
    // Text outside the default repertoire is unreadable to the modality
    // unless the response names its character set, asked for or not.
    if (!askedForCharacterSet) {
        const std::string_view characterSet = file.text(DCM_SpecificCharacterSet);
        if (!isDefaultCharacterSet(characterSet)) {
            insertInto(*response, newTextElement(DcmTag(DCM_SpecificCharacterSet, EVR_CS), characterSet));
        }
    }
    heldTreeBytes_ -= tree.arena->capacity();
    results_.pop_front();
    status = unsupportedKeys_ ? WorklistStatus::PendingWarning : WorklistStatus::Pending;
    return response;
}

std::shared_ptr<const WorklistTree> WorklistDatabase::matchTree(size_t index) {
    const Match& match = results_[index];
    if (match.tree && match.wholeTree) return match.tree;
    return match.fileBytes ? decodeBytes(*match.fileBytes) : nullptr;
}

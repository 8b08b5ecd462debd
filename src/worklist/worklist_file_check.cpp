#include "worklist/worklist_file_check.h"

#include "data/dictionary/tag_keys.h"
#include "data/tree/dataset.h"
#include "worklist/worklist_element_access.h"
#include "worklist/worklist_keys.h"

WorklistFileFault checkWorklistFileStructure(DcmDataset& dataset, DcmElement*& offending) {
    offending = nullptr;
    // Where it belongs, at the top level, it is found without the tree
    // search and its stack.
    DcmSearchStack stack;
    if (worklist::findChild(dataset, DCM_ScheduledProcedureStepSequence) == nullptr &&
        dataset.findTag(DCM_ScheduledProcedureStepSequence, stack, SearchMode::FromHere, true).bad()) {
        return WorklistFileFault::MissingStepSequence;
    }
    auto supportedAt = [&offending](int level) {
        return [&offending, level](DcmElement& element) {
            const DcmTagId key = element.tag().key();
            if (isSupportedReturnKey(key.group(), key.element(), level)) return true;
            offending = &element;
            return false;
        };
    };
    // Only the first item of a sequence is looked at; the items of code
    // and reference sequences are answered as they are and not at all.
    const bool supported = worklist::forEachChild(dataset, [&](DcmElement& element) {
        if (!supportedAt(0)(element)) return false;
        if (!worklist::isSequence(element)) return true;
        const DcmTagId key = element.tag().key();
        if (isWholeSequenceKey(key.group(), key.element(), 0)) return true;
        DcmItem* first = worklist::firstItem(static_cast<DcmSequenceOfItems&>(element));
        return first == nullptr || worklist::forEachChild(*first, supportedAt(1));
    });
    return supported ? WorklistFileFault::None : WorklistFileFault::UnsupportedAttribute;
}

bool isWorklistFileName(const std::string& name) {
    // "a.wl.bak" yields ".bak" and fails.
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot, std::string::npos, ".wl") == 0;
}

// Validation of C-FIND query identifiers against the supported keys and the
// character repertoires.
#include <ostream>

#include "data/tree/dataset.h"
#include "data/dictionary/tag_keys.h"
#include "data/values/numeric.h"
#include "data/values/string_vrs.h"
#include "foundation/console.h"
#include "worklist/worklist_database.h"
#include "worklist/worklist_element_access.h"
#include "worklist/worklist_keys.h"

void WorklistDatabase::addOffendingElement(DcmTagId tag) {
    const uint32_t count = offendingElements_->valueMultiplicity();
    for (uint32_t n = 0; n < count; ++n) {
        DcmTagId listed;
        if (offendingElements_->getTagKeyAt(listed, n).good() && listed == tag) return;
    }
    (void)offendingElements_->putTagKeyAt(tag, count);  // fails only without memory: the tag is then not listed
}

bool WorklistDatabase::checkCharacterRepertoire(DcmElement& element) {
    const CharacterRepertoire* repertoire = characterRepertoireFor(element.tag().vr().vrName());
    if (repertoire == nullptr) return true;
    const std::string_view text = worklist::textValue(element);
    if (text.empty() || isWithinRepertoire(*repertoire, text)) return true;
    addOffendingElement(element.tag().key());
    setErrorComment(repertoire->errorComment);
    return false;
}

void WorklistDatabase::checkKeySupport(DcmElement& element, int level) {
    const DcmTagId key = element.tag().key();
    if (isSupportedMatchingKey(key.group(), key.element(), level)) return;
    // The query's character set says how its values are encoded; it is no
    // key the database could fail to match on.
    if (level == 0 && key == DCM_SpecificCharacterSet) return;
    // Under --lenient-query these are matched in the step item.
    if (level == 0 && lenientQuery_ && isMisplacedStepKey(key.group(), key.element())) return;
    // A return key may be asked for, but not matched on; a code or
    // reference sequence is asked for by empty items as well.
    const bool asked = isWholeSequenceKey(key.group(), key.element(), level) && worklist::isSequence(element)
                           ? !worklist::holdsAnyValue(element)
                           : !worklist::hasValue(element);
    if (!isSupportedReturnKey(key.group(), key.element(), level) || !asked) {
        unsupportedKeys_ = true;
    }
}

bool WorklistDatabase::checkRequestIdentifiers(DcmDataset& query) {
    if (verbose_) outputLine("Checking C-FIND-RQ Identifiers");
    unsupportedKeys_ = false;
    unsigned errors = 0;

    const uint32_t count = query.elementCount();
    for (uint32_t n = 0; n < count; ++n) {
        DcmElement* element = query.elementAt(n);
        if (element == nullptr) continue;
        checkKeySupport(*element, 0);
        if (!worklist::isSequence(*element)) {
            if (!checkCharacterRepertoire(*element)) ++errors;
            continue;
        }
        const DcmTagId key = element->tag().key();
        // Only the procedure step sequence is looked into; other sequences
        // get the key test alone.
        if (!isSupportedMatchingKey(key.group(), key.element(), 0) || !worklist::hasValue(*element)) continue;
        auto& sequence = static_cast<DcmSequenceOfItems&>(*element);
        if (sequence.itemCount() > 1) {
            addOffendingElement(key);
            setErrorComment("More than 1 item in sequence");
            ConsoleGuard(ConsoleChannel::Output)
                << "ERROR: More than 1 item in sequence: " << key.toString() << ' ' << element->tag().tagName() << '\n';
            ++errors;
        }
        if (DcmItem* first = worklist::firstItem(sequence)) {
            worklist::forEachChild(*first, [&](DcmElement& inner) {
                checkKeySupport(inner, 1);
                if (!checkCharacterRepertoire(inner)) ++errors;
                return true;
            });
        }
    }
    if (errors > 1) setErrorComment("Syntax error in 1 or more matching keys");
    return errors == 0;
}

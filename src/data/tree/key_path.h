// Keys typed by people: `KEY=VALUE` sets an attribute, a bare `KEY` asks
// for it (an empty value, a return key in a query).
//
// KEY names an attribute at the top of a dataset or inside sequence items:
//  - a keyword (`PatientName`; see keyword.h for which names resolve);
//  - a tag, `(0010,0010)` or `0010,0010`, hex digits of either case;
//  - a path of such names joined by dots, every name but the last a
//    sequence with an item index: `ScheduledProcedureStepSequence[0].Modality`.
//    The last name may carry an index too; it then names the item itself.
// A caller may give an item shorthand: bare names it claims (for the
// worklist tools, the scheduled step's attributes) go into item 0 of its
// sequence, so `Modality=MR` means `ScheduledProcedureStepSequence[0].Modality=MR`.
//
// Applying a key creates the sequences and items on its way with the
// dictionary's VR, and the attribute with the dictionary's VR; a key whose
// attribute is already there replaces its value. An index may name an
// existing item or the next one to create, never leave a gap.
//
// Errors are Conditions of module data whose text says what is wrong and
// quotes the offending part of the key. Threads: parsing reads the
// process dictionary under its lock; keys are plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/dictionary/tag.h"
#include "foundation/condition.h"

class DcmItem;

// The code of every key error (module data, status Error).
constexpr uint16_t kDataKeySyntaxCode = 0x0101;

// Where bare names go that belong into a sequence item.
struct DcmItemShorthand {
    DcmTagId sequence;
    // True for a tag that goes into item 0 of `sequence`.
    bool (*belongsInItem)(DcmTagId tag);
};

struct DcmKeyStep {
    DcmTag tag;         // with the dictionary's VR
    int32_t item = -1;  // item index into the sequence; -1: no index
};

struct DcmKey {
    // Sequence steps (each with an index), then the attribute (index only
    // when the key names an item).
    std::vector<DcmKeyStep> path;
    bool hasValue = false;
    std::string value;

    // The key as it would be typed in full, e.g.
    // "ScheduledProcedureStepSequence[0].Modality=MR".
    std::string toString() const;
};

// The largest item index a key may name.
constexpr int32_t kMaxKeyItemIndex = 65535;

// Parses one key; `shorthand` may be null.
Condition parseKey(std::string_view text, DcmKey& key, const DcmItemShorthand* shorthand = nullptr);

// Parses just a name: a keyword, or a tag in either form. The VR is the
// dictionary's; a tag the dictionary does not know is an error.
Condition parseTagName(std::string_view name, DcmTag& tag);

// Puts the key into `dataset` (see above).
Condition applyKey(DcmItem& dataset, const DcmKey& key);

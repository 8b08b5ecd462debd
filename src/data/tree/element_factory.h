// The element factory and the copy function of the dataset tree.
//
// Ownership: every object returned belongs to the caller.
#pragma once

#include <string>

#include "data/tree/element.h"

class DcmItem;

// Creates the element class for tag's VR, carrying tag and length. Na tags
// create nothing: (fffe,e00d) "Item End", (fffe,e0dd) "Sequence End",
// others "Invalid Tag". Undefined lengths of OB/OW and unknown VRs make a
// sequence. "Normal" with null when memory ran out.
Condition newElementForTag(DcmElement*& element, const DcmTag& tag, uint32_t length);

// A new element of the tag (its dictionary VR) with the text as its value,
// put into the item in place of one of the same tag. False when it cannot
// be made, take the value or go in; the item is left as it was then.
bool putTextElement(DcmItem& item, DcmTagId tag, const std::string& value);

// A copy of an element by its own class, chosen by ident(); null (with a
// warning on the error console) for anything else, e.g. items.
DcmElement* copyDcmObject(const DcmObject& object);

// A copy of a member of a sequence by its own class (items, directory
// records, datasets, meta headers, pixel fragments); null for anything
// else.
DcmObject* copySequenceMember(const DcmObject& object);

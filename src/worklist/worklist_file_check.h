// The structure check the scan makes of every worklist file it loads, as a
// function of its own: the server refuses a file that fails it (the find
// answers 0xC000), and a program that writes worklist files uses it to
// refuse such a file before it is written.
#pragma once

#include <string>

class DcmDataset;
class DcmElement;

enum class WorklistFileFault {
    None,
    // No Scheduled Procedure Step Sequence anywhere in the file.
    MissingStepSequence,
    // An attribute that is no supported return key of its level: level 0
    // at the top, level 1 in the first item of a top-level sequence.
    UnsupportedAttribute,
};

// The first fault the scan would find; `offending` is set to the element
// for UnsupportedAttribute and to null otherwise.
WorklistFileFault checkWorklistFileStructure(DcmDataset& dataset, DcmElement*& offending);

// Worklist files are told by name alone: the part from the last "." on is
// exactly ".wl".
bool isWorklistFileName(const std::string& name);

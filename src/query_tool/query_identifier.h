// The C-FIND identifier taskfind-query sends: the default worklist query,
// or the identifier of a DICOM or DICOM JSON file, with the -k keys applied
// in command line order on top.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data/tree/dataset.h"
#include "foundation/condition.h"

// The keys of the default query, in the key syntax.
extern const std::vector<const char*> kDefaultQueryKeys;

// Builds the identifier; a bad key or file gives a condition whose text is
// the whole message.
Condition buildIdentifier(const std::string& queryFile, const std::vector<std::string>& keys,
                          std::unique_ptr<DcmDataset>& identifier);

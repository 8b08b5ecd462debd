/*
 * Takes the few values a narrowed find compares out of a decoded worklist entry, then tests them
 * against a filter without decoding the entry again. File bytes are loaded, pass the structure
 * check and go on to indexEntry; a failure on the way gives an index whose indexed flag is still
 * false, and mayMatch lets such an entry through. Entry text and filter text are trimmed by the
 * same function, so plain equality serves for both sides.
 */
#include "worklist/worklist_entry_index.h"

#include <algorithm>

#include "data/dictionary/tag_keys.h"
#include "data/file/file_format.h"
#include "data/tree/dataset.h"
#include "data/tree/sequence.h"
#include "worklist/worklist_element_access.h"
#include "worklist/worklist_file_check.h"
#include "worklist/worklist_match.h"

// Matching ignores the trailing white space, and a candidate too many is
// only matched away: leading blanks go too.
std::string_view keyText(std::string_view text) {
    // The result is a view into the caller's text and must not outlive it.
    text = withoutTrailingWhitespace(text);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

size_t EntryIndex::heapBytes() const {
    // Capacities are summed, not lengths, since they are what is allocated; short strings held
    // inside the string object are counted too, so the sum leans high.
    size_t bytes = accessionNumber.capacity() + patientId.capacity() + steps.capacity() * sizeof(StepIndex);
    for (const StepIndex& step : steps) {
        bytes += step.modality.capacity() + step.startDate.capacity() + step.startTime.capacity() +
                 step.status.capacity() + step.stations.capacity() * sizeof(std::string);
        for (const std::string& station : step.stations) bytes += station.capacity();
    }
    return bytes;
}

EntryIndex indexEntry(DcmDataset& dataset) {
    EntryIndex index;
    DcmSequenceOfItems* steps = worklist::findChildSequence(dataset, DCM_ScheduledProcedureStepSequence);
    if (steps == nullptr) return index;
    index.indexed = true;
    index.accessionNumber = keyText(worklist::childTextValue(dataset, DCM_AccessionNumber));
    index.patientId = keyText(worklist::childTextValue(dataset, DCM_PatientID));
    index.steps.reserve(steps->itemCount());
    for (uint32_t i = 0; i < steps->itemCount(); ++i) {
        DcmItem* item = steps->peekItem(i);
        StepIndex step;
        // A null item still adds an empty step, which keeps steps parallel to the items of the
        // sequence.
        if (item != nullptr) {
            step.modality = keyText(worklist::childTextValue(*item, DCM_Modality));
            step.status = keyText(worklist::childTextValue(*item, DCM_ScheduledProcedureStepStatus));
            // "2024.01.05" is kept as "20240105"; a date that cannot be read becomes empty.
            step.startDate = normaliseDate(worklist::childTextValue(*item, DCM_ScheduledProcedureStepStartDate)).value_or("");
            step.startTime = normaliseTime(worklist::childTextValue(*item, DCM_ScheduledProcedureStepStartTime)).value_or("");
            const std::string_view stations = worklist::childTextValue(*item, DCM_ScheduledStationAETitle);
            size_t start = 0;
            // "A\B\A" yields A and B: the repeat is dropped, as are empty parts. After the last
            // part start is size + 1, which ends the loop.
            while (start <= stations.size() && !stations.empty()) {
                size_t end = stations.find('\\', start);
                if (end == std::string_view::npos) end = stations.size();
                const std::string_view station = keyText(stations.substr(start, end - start));
                if (!station.empty() &&
                    std::find(step.stations.begin(), step.stations.end(), station) == step.stations.end())
                    step.stations.emplace_back(station);
                start = end + 1;
            }
        }
        index.steps.push_back(std::move(step));
    }
    return index;
}

EntryIndex indexEntryBytes(const std::vector<uint8_t>& bytes) {
    DcmFileFormat file;
    // The file check reads the tree as a find would, without group lengths.
    if (file.loadBytes(bytes.data(), bytes.size(), GroupLengthMode::WithoutGroupLength).bad() ||
        file.dataset() == nullptr)
        return EntryIndex();
    DcmDataset& dataset = *file.dataset();
    DcmElement* offending = nullptr;
    if (checkWorklistFileStructure(dataset, offending) != WorklistFileFault::None) return EntryIndex();
    return indexEntry(dataset);
}

bool mayMatch(const EntryIndex& index, const EntryFilter& filter) {
    if (!index.indexed) return true;
    const std::string_view accession = keyText(filter.accessionNumber), patient = keyText(filter.patientId);
    if (!accession.empty() && index.accessionNumber != accession) return false;
    if (!patient.empty() && index.patientId != patient) return false;
    const std::string_view modality = keyText(filter.modality), status = keyText(filter.stepStatus);
    const std::string_view from = keyText(filter.startDateFrom), to = keyText(filter.startDateTo);
    const std::string_view station = keyText(filter.stationAeTitle);
    // Without a step key the entry passes here, even with no step items; with one, an entry
    // without steps falls through to false.
    if (modality.empty() && status.empty() && from.empty() && to.empty() && station.empty()) return true;
    // All step keys must hold in the same step: for modality CT at station A, the steps CT at B
    // and MR at A do not add up to a match.
    for (const StepIndex& step : index.steps) {
        if (!modality.empty() && step.modality != modality) continue;
        if (!status.empty() && step.status != status) continue;
        // A date that is none matches no date key, as in the store's
        // comparisons with a missing one.
        if ((!from.empty() || !to.empty()) && step.startDate.empty()) continue;
        // Both sides are eight digits, year first, so text order is date order and both bounds are
        // inclusive.
        if (!from.empty() && step.startDate < from) continue;
        if (!to.empty() && step.startDate > to) continue;
        if (!station.empty() && std::find(step.stations.begin(), step.stations.end(), station) == step.stations.end())
            continue;
        return true;
    }
    return false;
}

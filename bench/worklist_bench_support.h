// Pieces the in-process worklist benchmarks share: a temporary database
// directory, the fixture every file is a copy of, query building, the
// server's console and a find driven to its end.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_check.h"
#include "data/dictionary/tag_keys.h"
#include "data/tree/element_factory.h"
#include "data/tree/dataset.h"
#include "data/tree/item.h"
#include "data/tree/sequence.h"
#include "foundation/console.h"
#include "worklist/worklist_database.h"

// A temporary worklist database with one directory, BENCH, holding a
// lockfile; removed with the object.
class BenchDirectory {
public:
    explicit BenchDirectory(const char* tag) {
        std::string pattern = std::string("/tmp/taskfind-bench-") + tag + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        base_ = pattern;
        directory_ = base_ + "/BENCH";
        std::filesystem::create_directory(directory_);
        std::ofstream(directory_ + "/lockfile").close();
    }
    ~BenchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    BenchDirectory(const BenchDirectory&) = delete;
    BenchDirectory& operator=(const BenchDirectory&) = delete;

    const std::string& base() const { return base_; }
    const std::string& directory() const { return directory_; }

private:
    std::string base_;
    std::string directory_;
};

// The bytes of the pydicom-written worklist file of about 1.5 KB.
inline std::string typicalWorklistFile() {
    std::ifstream source(std::string(TASKFIND_SOURCE_DIR) + "/tests/worklist/fixtures/typical_1500.wl",
                         std::ios::binary);
    std::stringstream bytes;
    bytes << source.rdbuf();
    return bytes.str();
}

// A text element of the query; an empty text makes a return key.
inline void addText(DcmItem& item, DcmTagId key, const char* text) {
    DcmElement* element = nullptr;
    mustSucceed(newElementForTag(element, DcmTag(key), 0), "new element");
    if (*text != '\0') mustSucceed(element->putString(text), "putString");
    mustSucceed(item.insert(element, true), "insert");
}

// A Scheduled Procedure Step Sequence with one item, inserted into the
// query; answers the item for its keys.
inline DcmItem& addStepItem(DcmDataset& query) {
    auto* steps = new DcmSequenceOfItems(DcmTag(DCM_ScheduledProcedureStepSequence), 0);
    auto* item = new DcmItem();
    mustSucceed(steps->append(item), "append");
    mustSucceed(query.insert(steps, true), "insert");
    return *item;
}

// The server's console: unbuffered, every text one write.
class DevNullConsole {
public:
    DevNullConsole() {
        stream_.rdbuf()->pubsetbuf(nullptr, 0);
        stream_.open("/dev/null");
        theConsole().setStreams(&stream_, &stream_);
    }
    ~DevNullConsole() { theConsole().setStreams(nullptr, nullptr); }

private:
    std::ofstream stream_;
};

// A modality's usual query for one patient on its station and day.
inline DcmDataset selectiveQuery(const char* patientId) {
    DcmDataset query;
    addText(query, DCM_PatientsName, "");
    addText(query, DCM_PatientID, patientId);
    addText(query, DCM_PatientsBirthDate, "");
    addText(query, DCM_PatientsSex, "");
    addText(query, DCM_AccessionNumber, "");
    addText(query, DCM_RequestedProcedureID, "");
    addText(query, DCM_StudyInstanceUID, "");
    DcmItem& item = addStepItem(query);
    addText(item, DCM_ScheduledStationAETitle, "MR1");
    addText(item, DCM_ScheduledProcedureStepStartDate, "20011221");
    addText(item, DCM_ScheduledProcedureStepStartTime, "");
    addText(item, DCM_Modality, "MR");
    addText(item, DCM_ScheduledProcedureStepID, "");
    return query;
}

inline size_t find(WorklistDatabase& db, const DcmDataset& query) {
    uint16_t status = db.startFindRequest(query);
    size_t responses = 0;
    while (WorklistStatus::isPending(status)) {
        std::unique_ptr<DcmDataset> response = db.nextFindResponse(status);
        if (WorklistStatus::isPending(status)) ++responses;
        benchmark::DoNotOptimize(response.get());
    }
    return responses;
}

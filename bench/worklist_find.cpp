// A find over 10,000 worklist files of about 1.5 KB in one directory: the
// whole road of startFindRequest (lock, scan, load, check, match) and one
// response per match. The files are copies of a pydicom-written fixture,
// made once into a temporary directory.
//
// Counters: us_per_file is the wall time per worklist file, scan_us_per_file
// the part of it spent in startFindRequest (the rest builds and frees the
// responses and the database); max_rss_mb is the process's peak resident
// size after the run (the no-match case shows the scan alone keeps no
// memory per file).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "worklist_bench_support.h"
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/tree/sequence.h"
#include "data/dictionary/tag_keys.h"
#include "foundation/console.h"
#include "worklist/worklist_database.h"

namespace {

constexpr int kFiles = 10000;

// An ostream that drops everything: the scan names every file it reads.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c == EOF ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class BenchDatabase : public BenchDirectory {
public:
    BenchDatabase() : BenchDirectory("wl") {
        const std::string content = typicalWorklistFile();
        for (int n = 0; n < kFiles; ++n) {
            std::ofstream(directory() + "/wl" + std::to_string(n) + ".wl", std::ios::binary) << content;
        }
    }
};

BenchDatabase& database() {
    static BenchDatabase instance;
    return instance;
}


// A modality's usual query: its station and day, asking for the patient
// and procedure attributes.
DcmDataset modalityQuery(const char* patientId) {
    DcmDataset query;
    addText(query, DCM_PatientsName, "");
    addText(query, DCM_PatientID, patientId);
    addText(query, DCM_PatientsBirthDate, "");
    addText(query, DCM_PatientsSex, "");
    addText(query, DCM_AccessionNumber, "");
    addText(query, DCM_RequestedProcedureID, "");
    addText(query, DCM_RequestedProcedureDescription, "");
    addText(query, DCM_StudyInstanceUID, "");
    addText(query, DCM_PregnancyStatus, "");
    DcmItem& item = addStepItem(query);
    addText(item, DCM_ScheduledStationAETitle, "MR1");
    addText(item, DCM_ScheduledProcedureStepStartDate, "20011221");
    addText(item, DCM_ScheduledProcedureStepStartTime, "");
    addText(item, DCM_Modality, "MR");
    addText(item, DCM_ScheduledProcedureStepDescription, "");
    addText(item, DCM_ScheduledProcedureStepID, "");
    return query;
}

double maxRssMegabytes() {
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void runFind(benchmark::State& state, const char* patientId, size_t expectedMatches) {
    const std::string& directory = database().directory();
    NullBuffer nullBuffer;
    std::ostream null(&nullBuffer);
    theConsole().setStreams(&null, &null);
    const DcmDataset query = modalityQuery(patientId);
    size_t responses = 0;
    using Clock = std::chrono::steady_clock;
    Clock::duration scanning{};
    const auto start = Clock::now();
    for (auto _ : state) {
        WorklistDatabase db(directory);
        const auto scanStart = Clock::now();
        uint16_t status = db.startFindRequest(query);
        scanning += Clock::now() - scanStart;
        responses = 0;
        while (WorklistStatus::isPending(status)) {
            std::unique_ptr<DcmDataset> response = db.nextFindResponse(status);
            if (WorklistStatus::isPending(status)) ++responses;
            benchmark::DoNotOptimize(response.get());
        }
    }
    const double elapsedUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    theConsole().setStreams(nullptr, nullptr);
    if (responses != expectedMatches) state.SkipWithError("unexpected number of matches");
    const double perFile = double(kFiles) * double(state.iterations());
    state.counters["us_per_file"] = elapsedUs / perFile;
    // The part of it spent in startFindRequest (lock, scan, load, match).
    state.counters["scan_us_per_file"] = std::chrono::duration<double, std::micro>(scanning).count() / perFile;
    state.counters["max_rss_mb"] = maxRssMegabytes();
}

// Ten thousand files, none matching: scan, load, check and free each.
void BM_WorklistFindNoMatch(benchmark::State& state) { runFind(state, "no such patient", 0); }

// Ten thousand files, all matching: every file kept and turned into a
// response.
void BM_WorklistFindAllMatch(benchmark::State& state) { runFind(state, "1007", kFiles); }

BENCHMARK(BM_WorklistFindNoMatch)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WorklistFindAllMatch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

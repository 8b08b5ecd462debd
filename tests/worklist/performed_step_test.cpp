// Performed procedure steps: the N-CREATE and N-SET rules, the link to the
// worklist entries and that a refusal or a failing store writes nothing.
#include "worklist/performed_step.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "data/dictionary/tag_keys.h"
#include "data/file/file_format.h"
#include "data/tree/dataset.h"
#include "data/tree/sequence.h"
#include "worklist/worklist_store.h"
#include "worklist_test_support.h"

namespace {

using wltest::addText;

// A store in memory: a transaction works on a copy that replaces the
// state only when the work answers good.
class MemoryStore : public WorklistStore {
public:
    // All that a transaction can change, kept in one value so that it can be copied, put back and
    // compared as a whole.
    struct State {
        std::map<std::string, std::vector<uint8_t>> entries;
        std::map<std::string, std::vector<uint8_t>> steps;
    };
    // Public, so that tests fill and inspect it directly. They do so without the mutex, which is
    // sound only while no store call runs on another thread.
    State state;
    // The nth putEntry of a transaction fails (0: none).
    int failPutEntry = 0;

    std::string description() const override { return "memory"; }
    // Each title counts as served, and the other calls ignore theirs too: there is one state,
    // whatever worklist is named.
    Condition isServed(const std::string&) override { return EC_Normal; }
    Condition listWorklists(std::vector<std::string>& titles) override {
        titles = {"WL"};
        return EC_Normal;
    }
    Condition ping() override { return EC_Normal; }
    // The token is left unset, so a caller that passes one gets nothing back in it.
    Condition listEntries(const std::string&, std::vector<std::string>& names, ChangeToken*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        names.clear();
        for (const auto& [name, bytes] : state.entries) names.push_back(name);
        return EC_Normal;
    }
    Condition readEntry(const std::string&, const std::string& name, std::vector<uint8_t>& bytes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return readFrom(state.entries, name, bytes);
    }
    Condition readPerformedStep(const std::string&, const std::string& uid, std::vector<uint8_t>& bytes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return readFrom(state.steps, uid, bytes);
    }
    // The filter is ignored and each entry is a candidate, so the caller has to do its own
    // matching on what it gets.
    Condition findCandidates(const std::string&, const EntryFilter&, std::vector<StoredEntry>& entries,
                             ChangeToken*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        entries.clear();
        for (const auto& [name, bytes] : state.entries) entries.push_back({name, bytes});
        return EC_Normal;
    }
    Condition changeToken(const std::string&, ChangeToken& token) override {
        // A constant, so the token never shows that something changed; a test of caching by token
        // cannot use this store.
        token = "0";
        return EC_Normal;
    }
    Condition transact(const std::string&, const Work& work) override {
        // Held while the work runs, so the work must go through its transaction and not call the
        // store again.
        std::lock_guard<std::mutex> lock(mutex_);
        Transaction transaction(state, failPutEntry);
        Condition cond = work(transaction);
        // Entries and steps are replaced together, so a good transaction shows all its writes and
        // a bad one shows none.
        if (cond.good()) state = transaction.copy;
        return cond;
    }

private:
    static Condition readFrom(const std::map<std::string, std::vector<uint8_t>>& from, const std::string& name,
                              std::vector<uint8_t>& bytes) {
        auto found = from.find(name);
        if (found == from.end()) return storeCondition(StoreCode::NotFound, "no " + name);
        bytes = found->second;
        return EC_Normal;
    }
    // Without replace an existing name is refused and keeps its bytes; with replace a new name is
    // added just the same.
    static Condition putInto(std::map<std::string, std::vector<uint8_t>>& into, const std::string& name,
                             std::vector<uint8_t> bytes, bool replace) {
        if (!replace && into.count(name) != 0) return storeCondition(StoreCode::Exists, name + " exists");
        into[name] = std::move(bytes);
        return EC_Normal;
    }

    // Works on its own copy of the state, so that its reads see its earlier writes. The put count
    // starts at zero in each transaction, and failPutEntry therefore applies to each one anew.
    struct Transaction : WorklistStoreTransaction {
        Transaction(const State& state, int failAt) : copy(state), failAt(failAt) {}
        State copy;
        int failAt;
        int puts = 0;
        Condition listEntries(std::vector<std::string>& names) override {
            names.clear();
            for (const auto& [name, bytes] : copy.entries) names.push_back(name);
            return EC_Normal;
        }
        Condition readEntry(const std::string& name, std::vector<uint8_t>& bytes) override {
            return readFrom(copy.entries, name, bytes);
        }
        bool hasEntry(const std::string& name) override { return copy.entries.count(name) != 0; }
        Condition putEntry(const std::string& name, std::vector<uint8_t> bytes, bool replace) override {
            // Counted before the comparison, so the first put is number 1 and a failAt of 0 never
            // matches. A put that is then refused as existing has been counted too, and the
            // failing put leaves the copy unchanged.
            if (++puts == failAt) return storeCondition(StoreCode::Failed, "disk full");
            return putInto(copy.entries, name, std::move(bytes), replace);
        }
        Condition removeEntry(const std::string& name) override {
            // The number of erased elements, 0 or 1, serves as the truth value.
            return copy.entries.erase(name) ? EC_Normal : storeCondition(StoreCode::NotFound, name);
        }
        Condition readPerformedStep(const std::string& uid, std::vector<uint8_t>& bytes) override {
            return readFrom(copy.steps, uid, bytes);
        }
        Condition putPerformedStep(const std::string& uid, std::vector<uint8_t> bytes, bool replace) override {
            return putInto(copy.steps, uid, std::move(bytes), replace);
        }
        Condition removePerformedStep(const std::string& uid) override {
            return copy.steps.erase(uid) ? EC_Normal : storeCondition(StoreCode::NotFound, uid);
        }
        Condition listPerformedSteps(std::vector<std::string>& uids) override {
            uids.clear();
            for (const auto& [uid, bytes] : copy.steps) uids.push_back(uid);
            return EC_Normal;
        }
    };

    std::mutex mutex_;
};

// Adds an empty sequence, replacing one already there under the same key; the refusal cases use
// this to empty a filled sequence. After the insert the item owns the sequence, so the reference
// lives no longer than the item.
DcmSequenceOfItems& addSequence(DcmItem& item, DcmTagId key) {
    auto* sequence = new DcmSequenceOfItems(DcmTag(key), 0);
    EXPECT_TRUE(item.insert(sequence, true).good());
    return *sequence;
}

// The sequence owns the item once it is appended; the reference is for filling it in place.
DcmItem& addItem(DcmSequenceOfItems& sequence) {
    auto* item = new DcmItem();
    EXPECT_TRUE(sequence.append(item).good());
    return *item;
}

// The sequence must be present and have at least one item, since neither is checked here.
DcmItem& firstItem(DcmItem& item, DcmTagId key) {
    return *static_cast<DcmSequenceOfItems*>(wltest::child(item, key))->itemAt(0);
}

// An entry of one study with one step item per step ID.
std::vector<uint8_t> entryBytes(const char* studyUid, const char* accession, std::vector<const char*> stepIds) {
    DcmFileFormat file;
    DcmDataset& entry = *file.dataset();
    addText(entry, DCM_StudyInstanceUID, studyUid);
    addText(entry, DCM_AccessionNumber, accession);
    addText(entry, DCM_PatientsName, "DOE^JOHN");
    DcmSequenceOfItems& steps = addSequence(entry, DCM_ScheduledProcedureStepSequence);
    for (const char* id : stepIds) {
        DcmItem& step = addItem(steps);
        addText(step, DCM_Modality, "MR");
        addText(step, DCM_ScheduledProcedureStepID, id);
        // Each step begins as SCHEDULED, so any other status found later was written by the code
        // under test.
        addText(step, DCM_ScheduledProcedureStepStatus, "SCHEDULED");
    }
    // The store holds encoded files, so the tests can compare entries byte for byte.
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(file.saveBytes(bytes).good());
    return bytes;
}

// The step statuses of an entry in item order, e.g. "STARTED SCHEDULED".
std::string stepStatuses(MemoryStore& store, const std::string& name) {
    DcmFileFormat file;
    // An unknown name makes at() throw, which fails the test instead of adding an empty entry as
    // operator[] would.
    const std::vector<uint8_t>& bytes = store.state.entries.at(name);
    EXPECT_TRUE(file.loadBytes(bytes.data(), bytes.size()).good());
    DcmSequenceOfItems& steps = wltest::stepSequence(*file.dataset());
    std::string out;
    for (uint32_t n = 0; n < steps.itemCount(); ++n)
        out += (n ? " " : "") + wltest::text(*steps.itemAt(n), DCM_ScheduledProcedureStepStatus);
    return out;
}

// Reads the status from the stored bytes and not from a result, so it shows what was really
// written.
std::string storedStatus(MemoryStore& store, const std::string& uid) {
    DcmFileFormat file;
    const std::vector<uint8_t>& bytes = store.state.steps.at(uid);
    EXPECT_TRUE(file.loadBytes(bytes.data(), bytes.size()).good());
    return wltest::text(*file.dataset(), DCM_PerformedProcedureStepStatus);
}

// A complete N-CREATE attribute list linked to (studyUid, stepId) or, with
// an empty step ID, to the accession number.
std::unique_ptr<DcmDataset> creation(const char* studyUid = "1.2.3", const char* stepId = "SPS1",
                                     const char* accession = "") {
    auto set = std::make_unique<DcmDataset>();
    // The link item is what ties the step to the worklist: study UID with step ID, or the
    // accession number when the step ID is empty.
    DcmItem& link = addItem(addSequence(*set, DCM_ScheduledStepAttributesSequence));
    addText(link, DCM_StudyInstanceUID, studyUid);
    addSequence(link, DCM_ReferencedStudySequence);
    addText(link, DCM_AccessionNumber, accession);
    // Without a value addText puts in an empty element. That differs from leaving it out: an
    // attribute that may be empty must still be present.
    addText(link, DCM_RequestedProcedureID);
    addText(link, DCM_RequestedProcedureDescription);
    addText(link, DCM_ScheduledProcedureStepID, stepId);
    addText(link, DCM_ScheduledProcedureStepDescription);
    addSequence(link, DCM_ScheduledProtocolCodeSequence);
    // These may be empty but not absent; the refusal case that removes the patient's name relies
    // on it.
    for (DcmTagId key : {DCM_PatientsName, DCM_PatientID, DCM_PatientsBirthDate, DCM_PatientsSex, DCM_StudyID,
                         DCM_PerformedStationName, DCM_PerformedLocation, DCM_PerformedProcedureStepDescription,
                         DCM_PerformedProcedureTypeDescription, DCM_PerformedProcedureStepEndDate,
                         DCM_PerformedProcedureStepEndTime})
        addText(*set, key);
    for (DcmTagId key : {DCM_ReferencedPatientSequence, DCM_ProcedureCodeSequence, DCM_PerformedProtocolCodeSequence,
                         DCM_PerformedSeriesSequence})
        addSequence(*set, key);
    // From here on the attributes have values. The refusal cases take one away or empty it to
    // provoke the matching status.
    addText(*set, DCM_PerformedProcedureStepID, "PPS1");
    addText(*set, DCM_PerformedStationAETitle, "MR1");
    addText(*set, DCM_PerformedProcedureStepStartDate, "20270103");
    addText(*set, DCM_PerformedProcedureStepStartTime, "0800");
    // A step has to begin in progress; creating it as completed is refused.
    addText(*set, DCM_PerformedProcedureStepStatus, kStepInProgress);
    addText(*set, DCM_Modality, "MR");
    return set;
}

// An N-SET to `status`, with what a final state needs unless `bare`.
std::unique_ptr<DcmDataset> finishing(const char* status, bool bare = false) {
    auto set = std::make_unique<DcmDataset>();
    addText(*set, DCM_PerformedProcedureStepStatus, status);
    // Leaves the set with nothing but the status, for the test that a final state without its end
    // date, end time and series is refused.
    if (bare) return set;
    addText(*set, DCM_PerformedProcedureStepEndDate, "20270103");
    addText(*set, DCM_PerformedProcedureStepEndTime, "0830");
    DcmItem& series = addItem(addSequence(*set, DCM_PerformedSeriesSequence));
    addText(series, DCM_PerformingPhysiciansName);
    // The protocol name and the series UID are filled in, while the other attributes of the item
    // are present but empty. Removing the protocol name makes the set fail.
    addText(series, DCM_ProtocolName, "BRAIN");
    addText(series, DCM_OperatorsName);
    addText(series, DCM_SeriesInstanceUID, "1.2.3.4");
    addText(series, DCM_SeriesDescription);
    addText(series, DCM_RetrieveAETitle);
    addSequence(series, DCM_ReferencedImageSequence);
    addSequence(series, DCM_ReferencedNonImageCompositeSOPInstanceSequence);
    return set;
}

class PerformedStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both entries have a step SPS1 but under different studies, so linking by step ID alone
        // would also start the step of b.wl. The second step of a.wl shows whether a change stays
        // with the linked step.
        store.state.entries["a.wl"] = entryBytes("1.2.3", "ACC1", {"SPS1", "SPS2"});
        store.state.entries["b.wl"] = entryBytes("1.2.4", "ACC2", {"SPS1"});
    }
    // These two only fix the store and the worklist title, so that a test names just the UID and
    // the attributes.
    PerformedStepResult create(const std::string& uid, DcmDataset& set) {
        return createPerformedStep(store, "WL", uid, set);
    }
    PerformedStepResult set(const std::string& uid, DcmDataset& modifications) {
        return setPerformedStep(store, "WL", uid, modifications);
    }
    MemoryStore store;
};

TEST_F(PerformedStepTest, CreateStartsTheLinkedStepAndFinishingMovesItOn) {
    for (const char* final : {kStepCompleted, kStepDiscontinued}) {
        // The fixture runs SetUp once per test, so the second pass has to restore the entries
        // itself. The steps are cleared as well, or creating 1.9.1 again would be refused as a
        // duplicate.
        SetUp();
        store.state.steps.clear();
        PerformedStepResult created = create("1.9.1", *creation());
        ASSERT_EQ(created.status, MppsStatus::Success);
        EXPECT_EQ(created.instanceUid, "1.9.1");
        EXPECT_EQ(created.changedEntries, std::vector<std::string>{"a.wl"});
        EXPECT_TRUE(created.missingLinks.empty());
        // Only SPS1 of study 1.2.3 is linked, so SPS2 in the same entry and SPS1 in the other
        // entry stay as they were.
        EXPECT_EQ(stepStatuses(store, "a.wl"), "STARTED SCHEDULED");
        EXPECT_EQ(stepStatuses(store, "b.wl"), "SCHEDULED");
        EXPECT_EQ(storedStatus(store, "1.9.1"), kStepInProgress);

        // A set that stays in progress touches no entry.
        auto comment = std::make_unique<DcmDataset>();
        addText(*comment, DCM_CommentsOnThePerformedProcedureStep, "halfway");
        // Carries no status, so the step remains in progress and the entry's status need not
        // follow.
        PerformedStepResult progress = set("1.9.1", *comment);
        EXPECT_EQ(progress.status, MppsStatus::Success);
        EXPECT_TRUE(progress.changedEntries.empty());

        PerformedStepResult finished = set("1.9.1", *finishing(final));
        ASSERT_EQ(finished.status, MppsStatus::Success) << final;
        EXPECT_EQ(finished.stepStatus, final);
        EXPECT_EQ(finished.changedEntries, std::vector<std::string>{"a.wl"});
        // The entry's step takes over the final status word itself, for example "COMPLETED
        // SCHEDULED".
        EXPECT_EQ(stepStatuses(store, "a.wl"), std::string(final) + " SCHEDULED");
        EXPECT_EQ(storedStatus(store, "1.9.1"), final);

        // The very set that was accepted while the step was in progress is refused now, so the
        // refusal comes from the final state and not from the attributes.
        PerformedStepResult late = set("1.9.1", *comment);
        EXPECT_EQ(late.status, MppsStatus::ProcessingFailure);
        EXPECT_EQ(late.errorId, MppsStatus::ErrorIdNoLongerUpdatable);
        EXPECT_EQ(late.errorComment, "Performed Procedure Step Object may no longer be updated");
    }
}

TEST_F(PerformedStepTest, LinksByAccessionUnscheduledAndMissing) {
    // No step ID: the accession number names the entry, all its steps.
    PerformedStepResult byAccession = create("1.9.2", *creation("9.9", "", "ACC1"));
    // Study 9.9 is in no entry, so only the accession number ACC1 can have led to a.wl.
    ASSERT_EQ(byAccession.status, MppsStatus::Success);
    EXPECT_EQ(stepStatuses(store, "a.wl"), "STARTED STARTED");

    // Neither: an unscheduled exam, kept, linking nothing.
    const auto before = store.state.entries;
    // Study 7.7 is unknown too, but with neither a step ID nor an accession number there is no
    // link to miss, so missingLinks stays empty.
    PerformedStepResult unscheduled = create("1.9.3", *creation("7.7", "", ""));
    ASSERT_EQ(unscheduled.status, MppsStatus::Success);
    EXPECT_TRUE(unscheduled.changedEntries.empty());
    EXPECT_TRUE(unscheduled.missingLinks.empty());
    EXPECT_EQ(store.state.steps.count("1.9.3"), 1u);

    // A link naming no entry: kept, reported at creation only.
    PerformedStepResult missing = create("1.9.4", *creation("1.2.3", "SPS9"));
    ASSERT_EQ(missing.status, MppsStatus::Success);
    EXPECT_EQ(missing.missingLinks,
              std::vector<std::string>{"Study Instance UID 1.2.3, Scheduled Procedure Step ID SPS9"});
    // The link still names no entry here, yet the result is silent about it.
    PerformedStepResult completed = set("1.9.4", *finishing(kStepCompleted));
    EXPECT_EQ(completed.status, MppsStatus::Success);
    EXPECT_TRUE(completed.missingLinks.empty());
    // No link in this test names b.wl, so its bytes must be unchanged.
    EXPECT_EQ(store.state.entries.at("b.wl"), before.at("b.wl"));
}

TEST_F(PerformedStepTest, GeneratesTheInstanceUidWhenNoneIsGiven) {
    PerformedStepResult created = create("", *creation());
    ASSERT_EQ(created.status, MppsStatus::Success);
    // The UID can't be foreseen, so the test checks its form and that the step is stored under
    // just the UID reported to the caller.
    EXPECT_TRUE(isValidUid(created.instanceUid)) << created.instanceUid;
    EXPECT_EQ(store.state.steps.count(created.instanceUid), 1u);
}

TEST_F(PerformedStepTest, CreateRefusalsNameTheAttributesAndWriteNothing) {
    // Gives the duplicate case an instance to collide with. The snapshot comes after it, so this
    // step belongs to the state that must not change.
    ASSERT_EQ(create("1.9.1", *creation()).status, MppsStatus::Success);
    const MemoryStore::State before = store.state;
    // Each case starts from a complete creation and changes one thing, so the status and the
    // offending tags can come only from that change.
    struct Case {
        const char* what;
        std::string uid;
        std::function<void(DcmDataset&)> change;
        uint16_t status;
        std::vector<DcmTagId> offending;
    };
    const Case cases[] = {
        {"created completed", "1.9.5",
         [](DcmDataset& d) { addText(d, DCM_PerformedProcedureStepStatus, kStepCompleted); },
         MppsStatus::InvalidAttributeValue, {DCM_PerformedProcedureStepStatus}},
        {"type 1 absent", "1.9.5", [](DcmDataset& d) { delete d.remove(DCM_PerformedProcedureStepID); },
         MppsStatus::MissingAttribute, {DCM_PerformedProcedureStepID}},
        {"type 2 absent", "1.9.5", [](DcmDataset& d) { delete d.remove(DCM_PatientsName); },
         MppsStatus::MissingAttribute, {DCM_PatientsName}},
        {"type 2 absent in a link", "1.9.5",
         [](DcmDataset& d) { delete firstItem(d, DCM_ScheduledStepAttributesSequence).remove(DCM_AccessionNumber); },
         MppsStatus::MissingAttribute, {DCM_AccessionNumber}},
        {"type 1 empty", "1.9.5", [](DcmDataset& d) { addText(d, DCM_Modality); }, MppsStatus::MissingAttributeValue,
         {DCM_Modality}},
        {"no link item", "1.9.5", [](DcmDataset& d) { addSequence(d, DCM_ScheduledStepAttributesSequence); },
         MppsStatus::MissingAttributeValue, {DCM_ScheduledStepAttributesSequence}},
        {"duplicate", "1.9.1", [](DcmDataset&) {}, MppsStatus::DuplicateInstance, {}},
        {"not a UID", "1.09.x", [](DcmDataset&) {}, MppsStatus::InvalidInstance, {}},
    };
    for (const Case& c : cases) {
        // Made anew for each case, as the change alters it. It links to the waiting step of b.wl,
        // so a create that went through by mistake would show in the entries.
        auto attributes = creation("1.2.4", "SPS1");
        c.change(*attributes);
        PerformedStepResult result = create(c.uid, *attributes);
        EXPECT_EQ(result.status, c.status) << c.what;
        // Compares the whole list in order, so an extra tag fails the case as a missing one does.
        EXPECT_EQ(result.offending, c.offending) << c.what;
        EXPECT_TRUE(result.changedEntries.empty()) << c.what;
        EXPECT_EQ(store.state.entries, before.entries) << c.what;
        EXPECT_EQ(store.state.steps, before.steps) << c.what;
    }
}

TEST_F(PerformedStepTest, SetRefusalsChangeNothing) {
    ASSERT_EQ(create("1.9.1", *creation()).status, MppsStatus::Success);
    const MemoryStore::State before = store.state;
    // Takes a maker instead of a change, because these sets differ as a whole: some have one
    // attribute, others are a complete finish with a part removed.
    struct Case {
        const char* what;
        std::string uid;
        std::function<std::unique_ptr<DcmDataset>()> make;
        uint16_t status;
        std::vector<DcmTagId> offending;
    };
    // Makes a maker for a set with a single attribute. The inner function keeps the pointer and
    // not the text, so the value must outlive the call, as a string literal does.
    auto one = [](DcmTagId key, const char* value) {
        return [key, value] {
            auto d = std::make_unique<DcmDataset>();
            addText(*d, key, value);
            return d;
        };
    };
    const Case cases[] = {
        {"unknown instance", "1.9.7", [] { return finishing(kStepCompleted); }, MppsStatus::NoSuchInstance, {}},
        {"fixed at creation", "1.9.1", one(DCM_PatientsName, "OTHER^NAME"), MppsStatus::InvalidAttributeValue,
         {DCM_PatientsName}},
        {"not of a performed step", "1.9.1", one(DCM_Manufacturer, "ACME"), MppsStatus::NoSuchAttribute,
         {DCM_Manufacturer}},
        {"unknown status", "1.9.1", one(DCM_PerformedProcedureStepStatus, "DONE"), MppsStatus::InvalidAttributeValue,
         {DCM_PerformedProcedureStepStatus}},
        {"empty end date", "1.9.1", one(DCM_PerformedProcedureStepEndDate, ""), MppsStatus::MissingAttributeValue,
         {DCM_PerformedProcedureStepEndDate}},
        {"completed without series", "1.9.1", [] { return finishing(kStepCompleted, true); },
         MppsStatus::ProcessingFailure,
         {DCM_PerformedProcedureStepEndDate, DCM_PerformedProcedureStepEndTime, DCM_PerformedSeriesSequence}},
        {"series item without protocol", "1.9.1",
         [] {
             // Starts from a set that would be accepted, so the missing protocol name is the only
             // reason for the refusal.
             auto d = finishing(kStepDiscontinued);
             delete firstItem(*d, DCM_PerformedSeriesSequence).remove(DCM_ProtocolName);
             return d;
         },
         MppsStatus::MissingAttribute, {DCM_ProtocolName}},
    };
    for (const Case& c : cases) {
        // The cases share one stored step. A set accepted by mistake would change it, and the
        // comparisons below would then fail in the later cases too.
        PerformedStepResult result = set(c.uid, *c.make());
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.offending, c.offending) << c.what;
        EXPECT_EQ(store.state.entries, before.entries) << c.what;
        EXPECT_EQ(store.state.steps, before.steps) << c.what;
    }
    // Still in progress, so no case was refused merely because the step had reached a final state.
    EXPECT_EQ(storedStatus(store, "1.9.1"), kStepInProgress);
}

TEST_F(PerformedStepTest, AFailingEntryWriteKeepsTheStepUnwritten) {
    // Same study and step ID as in a.wl, so one link leads to two entries and the create needs two
    // entry writes.
    store.state.entries["c.wl"] = entryBytes("1.2.3", "ACC3", {"SPS1"});
    store.failPutEntry = 2;  // a.wl goes through, c.wl fails
    const MemoryStore::State before = store.state;
    PerformedStepResult result = create("1.9.1", *creation());
    EXPECT_EQ(result.status, MppsStatus::ProcessingFailure);
    // The general comment is for the peer, while the store's own words are kept apart in
    // storeError.
    EXPECT_EQ(result.errorComment, "cannot store the performed step");
    EXPECT_NE(result.storeError.find("disk full"), std::string::npos) << result.storeError;
    EXPECT_TRUE(result.changedEntries.empty());
    // The write to a.wl had succeeded within the transaction, but its copy is dropped with the
    // failure, so neither entry shows STARTED.
    EXPECT_EQ(store.state.entries, before.entries);
    EXPECT_TRUE(store.state.steps.empty());
}

}  // namespace

namespace {

TEST_F(PerformedStepTest, ExpiresFinishedEntriesWithTheirStepsAndShowsAnEntrysSteps) {
    // a.wl: both steps performed and finished on 20270103; b.wl waits; one
    // unscheduled step finished the same day; one step still in progress.
    ASSERT_EQ(create("1.9.1", *creation("1.2.3", "SPS1")).status, MppsStatus::Success);
    ASSERT_EQ(create("1.9.2", *creation("1.2.3", "SPS2")).status, MppsStatus::Success);
    ASSERT_EQ(create("1.9.3", *creation("7.7", "", "")).status, MppsStatus::Success);
    ASSERT_EQ(create("1.9.4", *creation("1.2.4", "SPS1")).status, MppsStatus::Success);
    ASSERT_EQ(set("1.9.1", *finishing(kStepCompleted)).status, MppsStatus::Success);
    ASSERT_EQ(set("1.9.3", *finishing(kStepCompleted)).status, MppsStatus::Success);

    DcmFileFormat a;
    // Refers into the store's map, so it must be used before a.wl is written again or removed.
    const std::vector<uint8_t>& bytes = store.state.entries.at("a.wl");
    ASSERT_TRUE(a.loadBytes(bytes.data(), bytes.size()).good());
    std::vector<PerformedStepSummary> steps;
    ASSERT_TRUE(performedStepsOfEntry(store, "WL", *a.dataset(), steps).good());
    // Only 1.9.1 and 1.9.2 link to study 1.2.3; 1.9.3 has no link and 1.9.4 belongs to b.wl.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].uid + " " + steps[0].status + " " + steps[0].endDate, "1.9.1 COMPLETED 20270103");
    EXPECT_EQ(steps[1].uid + " " + steps[1].status, "1.9.2 IN PROGRESS");

    // a.wl is not finished while SPS2 is in progress; the unscheduled step goes.
    FinishedExpiry expired;
    // The fourth argument asks for a dry run; with false the removal is carried out.
    ASSERT_TRUE(expireFinished(store, "WL", "20270104", false, expired).good());
    EXPECT_TRUE(expired.entries.empty());
    // 1.9.1 is finished as well but is not listed: it stays as long as its entry does.
    EXPECT_EQ(expired.steps, std::vector<std::string>{"1.9.3"});

    // A discontinued step counts as finished like a completed one, so from here on nothing holds
    // a.wl back.
    ASSERT_EQ(set("1.9.2", *finishing(kStepDiscontinued)).status, MppsStatus::Success);
    const MemoryStore::State before = store.state;
    // The date is an exclusive bound: what ended on 20270103 stays for the bound 20270103 and goes
    // for 20270104.
    for (const char* date : {"20270103", "20270104"}) {
        // The same result object serves each call, so the expected lists also show that nothing is
        // left in it from the call before.
        ASSERT_TRUE(expireFinished(store, "WL", date, true, expired).good());
        const bool goes = std::string(date) == "20270104";
        EXPECT_EQ(expired.entries, goes ? std::vector<std::string>{"a.wl"} : std::vector<std::string>{}) << date;
        EXPECT_EQ(expired.steps, goes ? (std::vector<std::string>{"1.9.1", "1.9.2"}) : std::vector<std::string>{})
            << date;
        EXPECT_EQ(store.state.entries, before.entries) << "a dry run changes nothing";
        EXPECT_EQ(store.state.steps, before.steps) << "a dry run changes nothing";
    }
    // The same call as the last dry run but carried out, so it must remove just what that one
    // listed.
    ASSERT_TRUE(expireFinished(store, "WL", "20270104", false, expired).good());
    EXPECT_EQ(store.state.entries.count("a.wl"), 0u);
    // Its only step, 1.9.4, is in progress, so b.wl is not finished.
    EXPECT_EQ(store.state.entries.count("b.wl"), 1u);
    EXPECT_EQ(store.state.steps.size(), 1u);  // 1.9.4, in progress
}

}  // namespace

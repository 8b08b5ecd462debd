// What messages do to a worklist: the order controls, updates that keep
// what a message leaves out, patient updates and merges, the character
// sets, the refusals with their codes, all or nothing.
#include "hl7_tool/hl7_order.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/dictionary/tag_keys.h"
#include "data/file/file_format.h"
#include "data/tree/sequence.h"
#include "foundation/condition_codes.h"
#include "hl7_tool/hl7_ack.h"
#include "worklist/worklist_entry.h"
#include "worklist/worklist_keys.h"
#include "worklist/worklist_store.h"
#include "worklist/worklist_test_support.h"

namespace {

// Builds HL7 v2 message texts, runs them through Hl7Processor against a scratch worklist and reads
// the entries back to compare their attributes. An Order holds the fields of one order message,
// orm() turns it into text, send() parses and applies it, and names() and value() look at the
// store afterwards. Within a fixture test the messages share one store, so each meets what the
// earlier ones left, and the order of sends matters. The last tests need no store: they check
// mapping texts, entry names and acknowledgements as strings.
constexpr const char* kAe = "WLTEST";  // ScratchDatabase's worklist

// The defaults make a complete order that is accepted, so a test sets only the fields it is about.
// The strings go into the message unescaped: they may hold delimiters, escapes or bytes of a
// character set, and an empty one leaves its field empty.
struct Order {
    std::string control = "NW";
    std::string id = "C1";
    std::string charset;
    // A whole PID segment without its carriage return, which orm() adds. In PID-3 the first
    // component is the patient ID and the fourth its issuer.
    std::string pid = "PID|1||P1^^^HOSP||DOE^JOHN||19600101|M";
    std::string placer = "PL1";
    // Needed by the control SC, which takes the new status from here; without it SC is refused
    // with 101 at ORC-5.
    std::string orc5;
    // Date and time in one value: 202601051030 becomes the step's start date 20260105 and start
    // time 1030.
    std::string start = "202601051030";
    std::string priority = "S";
    std::string accession = "A1";
    std::string modality = "CT";
    std::string extra;  // more segments after OBR
};

// The parts are joined as they are, so a type such as ORM^O01 brings its own component separators.
std::string header(const std::string& type, const std::string& id, const std::string& version,
                   const std::string& charset) {
    // The bar after MSH counts as MSH-1 itself, so type is MSH-9, id MSH-10 and version MSH-12.
    // The six bars after the version lead to MSH-18, the character set.
    return "MSH|^~\\&|RIS|HOSP|TF|RAD|20260105||" + type + "|" + id + "|P|" + version + "||||||" + charset + "\r";
}

// The start is the fourth component of ORC-7 and the priority the sixth. The placer number goes
// into both ORC-2 and OBR-2, so the two segments agree on the order.
std::string orm(const Order& o) {
    return header("ORM^O01", o.id, "2.3.1", o.charset) + o.pid + "\rPV1|1|O||||||REF^SMITH^ANN\r" + "ORC|" +
           o.control + "|" + o.placer + "|FL1||" + o.orc5 + "||^^^" + o.start + "^^" + o.priority + "\r" +
           "OBR|1|" + o.placer + "|FL1|CT1^CT Head^L" + std::string(14, '|') + o.accession + "|RP1|SPS1||||" +
           o.modality + "\r" + o.extra;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own database
// and default settings.
class Hl7OrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store is opened on the directory above the one the database reports: the text before
        // the last slash is the base, and kAe then names the worklist within it.
        const std::string base = db_.directory().substr(0, db_.directory().rfind('/'));
        Condition opened = EC_Normal;
        store_ = openWorklistStore(base, "", opened);
        // A fatal failure in SetUp keeps the test body from running, so the helpers never
        // dereference a null store_.
        ASSERT_TRUE(store_) << opened.text();
        settings_.worklist = kAe;
    }

    // Makes a processor for each call from the current settings_, so a test can change the
    // settings between two messages. The mapping is taken by value and moved on, which leaves the
    // caller's own copy usable for the next send.
    Hl7Outcome send(const std::string& text, Hl7Mapping mapping = defaultHl7Mapping()) {
        Hl7Message message;
        std::string problem;
        // Not fatal, because ASSERT needs a function returning void; the problem text shows why a
        // message did not parse.
        EXPECT_TRUE(message.parse(text, problem)) << problem;
        Hl7Processor processor(*store_, std::move(mapping), settings_);
        return processor.apply(message);
    }
    // For messages that only prepare a state or whose effect is checked afterwards. AA is HL7's
    // code for an accepted message.
    void expectAccepted(const std::string& text) {
        const Hl7Outcome outcome = send(text);
        EXPECT_EQ(outcome.code, "AA") << outcome.error << " " << outcome.text;
    }

    // Several tests compare the result with a list in a given order, so they rely on the order of
    // listEntries too.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        EXPECT_TRUE(store_->listEntries(kAe, out).good());
        return out;
    }
    // The value of a top-level or (bare keyword) first-step attribute.
    std::string value(const std::string& name, const std::string& keyword) {
        std::vector<uint8_t> bytes;
        // A missing entry, and a missing item below, give marker texts, so a failed comparison
        // tells them apart from an empty value.
        if (store_->readEntry(kAe, name, bytes).bad()) return "<no entry>";
        DcmFileFormat file;
        EXPECT_TRUE(file.loadBytes(bytes.data(), bytes.size()).good());
        DcmKey key;
        EXPECT_TRUE(parseKey(keyword, key, &kScheduledStepShorthand).good()) << keyword;
        DcmItem* item = file.dataset();
        // Each path step but the last names a sequence and an item in it; the last is the
        // attribute itself. For ScheduledProcedureStepSequence[1].Modality the loop runs once,
        // moves to item 1 and leaves Modality to childText.
        for (size_t n = 0; n + 1 < key.path.size() && item != nullptr; ++n) {
            // Stays null if this item has no such sequence, which ends the walk and gives "<no
            // item>".
            DcmItem* inner = nullptr;
            for (uint32_t c = 0; c < item->childCount(); ++c) {
                DcmElement* element = item->child(c);
                if (element->tag().key() == key.path[n].tag.key())
                    inner = static_cast<DcmSequenceOfItems*>(element)->itemAt(uint32_t(key.path[n].item));
            }
            item = inner;
        }
        if (item == nullptr) return "<no item>";
        return childText(*item, key.path.back().tag.key());
    }

    // Declared before store_ and so destroyed after it: the store never outlives the database it
    // works in.
    wltest::ScratchDatabase db_;
    std::unique_ptr<WorklistStore> store_;
    Hl7ProcessorSettings settings_;
};

// The entry of the default order. The first letter of the key tells which number it holds: P
// before the placer number PL1 here, A before the accession number A1 in the accession test. The
// empty second argument means that the name carries no step ID.
const std::string kEntry = hl7EntryName("PPL1", "");

// The order `placer` of patient P2.
Order otherPatientsOrder(const std::string& placer) {
    Order order;
    order.id = "C2";
    order.placer = placer;
    order.pid = "PID|1||P2^^^HOSP||ROE^JANE";
    return order;
}

TEST_F(Hl7OrderTest, NewOrderBecomesAnEntryWithTheDefaultMapping) {
    Order order;
    // HL7 puts the suffix before the prefix, DICOM the prefix before the suffix, so JR^DR has to
    // come out as DR^JR.
    order.pid = "PID|1||P1^^^HOSP||DOE^JOHN^Q^JR^DR||19600101|M";
    const Hl7Outcome outcome = send(orm(order));
    ASSERT_EQ(outcome.code, "AA") << outcome.text;
    EXPECT_EQ(names(), std::vector<std::string>{kEntry});
    // The start time stays 1030, without seconds the message did not give. REF is the ID component
    // of PV1-8 and must not get into the physician's name. The procedure text fills both the
    // description and the code meaning. A message with an empty MSH-18 leaves the character set
    // empty.
    const std::map<std::string, std::string> kExpected = {
        {"PatientID", "P1"},
        {"IssuerOfPatientID", "HOSP"},
        {"PatientName", "DOE^JOHN^Q^DR^JR"},
        {"PatientBirthDate", "19600101"},
        {"PatientSex", "M"},
        {"ReferringPhysicianName", "SMITH^ANN"},
        {"PlacerOrderNumberImagingServiceRequest", "PL1"},
        {"FillerOrderNumberImagingServiceRequest", "FL1"},
        {"AccessionNumber", "A1"},
        {"RequestedProcedureID", "RP1"},
        {"RequestedProcedureDescription", "CT Head"},
        {"RequestedProcedureCodeSequence[0].CodeValue", "CT1"},
        {"RequestedProcedureCodeSequence[0].CodingSchemeDesignator", "L"},
        {"RequestedProcedureCodeSequence[0].CodeMeaning", "CT Head"},
        {"RequestedProcedurePriority", "STAT"},
        {"ScheduledProcedureStepID", "SPS1"},
        {"Modality", "CT"},
        {"ScheduledProcedureStepStartDate", "20260105"},
        {"ScheduledProcedureStepStartTime", "1030"},
        {"ScheduledProcedureStepStatus", "SCHEDULED"},
        {"SpecificCharacterSet", ""},
    };
    for (const auto& [keyword, expected] : kExpected) EXPECT_EQ(value(kEntry, keyword), expected) << keyword;
    // The message carries no study UID, so one is generated; its value cannot be predicted, only
    // that it is there.
    EXPECT_FALSE(value(kEntry, "StudyInstanceUID").empty());
}

TEST_F(Hl7OrderTest, UpdatesKeepWhatIsAbsentAndClearWhatIsNull) {
    expectAccepted(orm(Order{}));
    // Kept to compare with later, since the UID differs from run to run.
    const std::string study = value(kEntry, "StudyInstanceUID");

    // XO: no name (absent keeps it), birth date "" (cleared), a new
    // modality; the study keeps its generated UID.
    Order change;
    change.control = "XO";
    change.id = "C2";
    // Four bars after P1 lead to PID-7, the birth date; its two quote characters are HL7's
    // explicit null, unlike the empty PID-5. The ID comes without its issuer and the entry is
    // still found, as its name is built from the placer number.
    change.pid = "PID|1||P1||||\"\"";
    change.modality = "MR";
    expectAccepted(orm(change));
    EXPECT_EQ(value(kEntry, "PatientName"), "DOE^JOHN");
    EXPECT_EQ(value(kEntry, "PatientBirthDate"), "");
    EXPECT_EQ(value(kEntry, "Modality"), "MR");
    EXPECT_EQ(value(kEntry, "StudyInstanceUID"), study);

    // A new order for the same key updates, it does not duplicate.
    Order again;
    again.id = "C3";
    again.priority = "R";
    expectAccepted(orm(again));
    EXPECT_EQ(names().size(), 1u);
    EXPECT_EQ(value(kEntry, "RequestedProcedurePriority"), "ROUTINE");
    // The control was NW again, which must not generate a second UID for an entry that has one.
    EXPECT_EQ(value(kEntry, "StudyInstanceUID"), study);
}

TEST_F(Hl7OrderTest, StatusControlsAndCancel) {
    expectAccepted(orm(Order{}));
    struct Step {
        std::string control, orc5, status;
    };
    // The rows run one after another on the same entry, so each starts from the status the row
    // before it left. DC and OD set their status by themselves, while SC reads ORC-5: IP, CM and
    // SC there mean started, completed and scheduled. The last row shows that a discontinued order
    // can be scheduled again.
    const Step kSteps[] = {
        {"DC", "", "DISCONTINUED"}, {"SC", "IP", "STARTED"}, {"SC", "CM", "COMPLETED"},
        {"OD", "", "DISCONTINUED"}, {"SC", "SC", "SCHEDULED"},
    };
    int id = 10;
    for (const Step& step : kSteps) {
        Order order;
        order.control = step.control;
        order.orc5 = step.orc5;
        // The increment comes first, so the control IDs run from C11 to C15 and no two steps share
        // one.
        order.id = "C" + std::to_string(++id);
        expectAccepted(orm(order));
        EXPECT_EQ(value(kEntry, "ScheduledProcedureStepStatus"), step.status) << step.control << " " << step.orc5;
    }
    for (const char* control : {"CA", "OC"}) {
        // In the first round this updates the entry the steps above left; in the second it creates
        // the entry anew, because the first cancel removed it. Without it OC would have nothing to
        // remove.
        expectAccepted(orm(Order{}));
        Order cancel;
        cancel.control = control;
        expectAccepted(orm(cancel));
        EXPECT_TRUE(names().empty()) << control;
    }
    // SC with CA removes too; a cancel of nothing is no error.
    expectAccepted(orm(Order{}));
    Order canceled;
    canceled.control = "SC";
    canceled.orc5 = "CA";
    expectAccepted(orm(canceled));
    EXPECT_TRUE(names().empty());
    Order nothing;
    nothing.control = "CA";
    expectAccepted(orm(nothing));
}

TEST_F(Hl7OrderTest, RefusalsCarryTheirCodeAndWriteNothing) {
    Order plain;
    // Changes a copy, so no case sees the change of another. The parameter is auto because each
    // lambda has a type of its own.
    auto with = [&](auto change) {
        Order o = plain;
        change(o);
        return orm(o);
    };
    const std::string good = orm(plain);
    // The numbers are HL7's error codes: 101 a required field is missing, 102 a value does not fit
    // its type, 103 a value is not in its table, 200 an unsupported message type, 201 an
    // unsupported event. An accepted case has 0 and an empty location.
    struct Case {
        std::string text, code;
        int error;
        std::string segment;
        size_t field;
    };
    const Case kCases[] = {
        {"MSH|^~\\&|RIS|HOSP|TF|RAD|1||XYZ^A01|C9|P|2.3.1\r", "AR", 200, "MSH", 9},
        {"MSH|^~\\&|RIS|HOSP|TF|RAD|1||ORM^O02|C9|P|2.3.1\r", "AR", 201, "MSH", 9},
        {"MSH|^~\\&|RIS|HOSP|TF|RAD|1||ORM^O01||P|2.3.1\r", "AR", 101, "MSH", 10},
        {with([](Order& o) { o.control = "ZZ"; }), "AE", 103, "ORC", 1},
        {with([](Order& o) { o.control = "SC"; }), "AE", 101, "ORC", 5},
        {with([](Order& o) { o.control = "SC"; o.orc5 = "XX"; }), "AE", 103, "ORC", 5},
        {with([](Order& o) { o.pid = "PID|1||||DOE"; }), "AE", 101, "PID", 3},
        {with([](Order& o) { o.placer = ""; o.extra = ""; }) , "AA", 0, "", 0},
        {with([](Order& o) { o.start = "2026"; }), "AE", 102, "ORC", 7},
        {with([](Order& o) { o.start = ""; }), "AE", 101, "OBR", 27},
        {with([](Order& o) { o.charset = "8859/99"; }), "AE", 103, "MSH", 18},
        {with([](Order& o) { o.pid = "PID|1||P1||M\\XFC\\LLER"; }), "AE", 102, "PID", 5},
        {with([](Order& o) { o.pid = "PID|1||P1||DOE\\.br\\"; }), "AE", 102, "PID", 5},
        {with([](Order& o) { o.modality = "ct"; }), "AE", 102, "OBR", 24},
        {with([](Order& o) { o.accession = "A\\E\\B"; }), "AE", 102, "OBR", 18},
        // The second order of a message is bad: the first is not written.
        {good + "ORC|ZZ|PL2\r", "AE", 103, "ORC", 1},
        {good + "ORC|NW|PL2|||||^^^2026\rOBR|1|PL2\r", "AE", 102, "ORC", 7},
    };
    for (const Case& c : kCases) {
        const Hl7Outcome outcome = send(c.text);
        EXPECT_EQ(outcome.code, c.code) << c.text << outcome.text;
        EXPECT_EQ(outcome.error, c.error) << c.text << outcome.text;
        EXPECT_EQ(outcome.location.segment, c.segment) << c.text;
        EXPECT_EQ(outcome.location.field, c.field) << c.text;
        if (c.code != "AA") {
            EXPECT_FALSE(outcome.text.empty());
            // This also covers the two messages whose first order is good: finding its entry here
            // would mean that half a message was written.
            EXPECT_TRUE(names().empty()) << c.text;
        }
        // Removes what an accepted case wrote, so that the check for an empty worklist in the next
        // refused case means something.
        for (const std::string& name : names()) (void)store_->remove(kAe, {name});
    }
}

// The bad order in the middle must neither stop the messages after it nor undo those before it,
// although all five go through a single call.
TEST_F(Hl7OrderTest, AGroupCommitsEachMessageAsIfAloneInOrder) {
    Order create;
    Order change;
    change.control = "XO";
    change.id = "C2";
    change.modality = "MR";
    Order bad;
    bad.id = "C3";
    bad.placer = "PL2";
    bad.start = "2026";
    Order other;
    other.id = "C4";
    other.placer = "PL3";
    const std::string texts[] = {orm(create), orm(change), orm(bad), orm(other),
                                 "MSH|^~\\&|RIS|HOSP|TF|RAD|1||ORU^R01|C5|P|2.3.1\r"};
    // Sized once and never grown afterwards: group keeps pointers to the elements, and a
    // reallocation would leave them dangling.
    std::vector<Hl7Message> messages(std::size(texts));
    std::vector<const Hl7Message*> group;
    for (size_t n = 0; n < std::size(texts); ++n) {
        std::string problem;
        ASSERT_TRUE(messages[n].parse(texts[n], problem)) << problem;
        group.push_back(&messages[n]);
    }
    Hl7Processor processor(*store_, defaultHl7Mapping(), settings_);
    const std::vector<Hl7Outcome> outcomes = processor.applyAll(group);
    // Fatal, because the loop below uses the same index for kExpected, which has five elements.
    ASSERT_EQ(outcomes.size(), 5u);
    const std::pair<std::string, int> kExpected[] = {{"AA", 0}, {"AA", 0}, {"AE", 102}, {"AA", 0}, {"AR", 200}};
    for (size_t n = 0; n < outcomes.size(); ++n) {
        EXPECT_EQ(outcomes[n].code, kExpected[n].first) << n << " " << outcomes[n].text;
        EXPECT_EQ(outcomes[n].error, kExpected[n].second) << n;
    }
    EXPECT_EQ(outcomes[0].actions, std::vector<std::string>{"created " + kEntry});
    EXPECT_EQ(outcomes[1].actions, std::vector<std::string>{"updated " + kEntry});
    EXPECT_EQ(value(kEntry, "Modality"), "MR");  // the update saw the creation
    // PL2 is missing from the list, as its start of 2026 was refused with 102, while PL3, which
    // came after it, is there.
    EXPECT_EQ(names(), (std::vector<std::string>{kEntry, hl7EntryName("PPL3", "")}));
}

TEST_F(Hl7OrderTest, AMissingStartIsScheduledNowWhenAsked) {
    // Under the default setting the same message is refused with 101 at OBR-27, as the refusal
    // cases show.
    settings_.missingStart = MissingStart::Now;
    Order order;
    order.start = "";
    expectAccepted(orm(order));
    // The values come from the clock, so only their form is checked: YYYYMMDD has eight characters
    // and HHMMSS six.
    EXPECT_EQ(value(kEntry, "ScheduledProcedureStepStartDate").size(), 8u);
    EXPECT_EQ(value(kEntry, "ScheduledProcedureStepStartTime").size(), 6u);
}

TEST_F(Hl7OrderTest, CharacterSetsAreConvertedIntoTheEntrysSet) {
    // msh18 names the set of the message and entryCharset the one asked for the entry, empty if
    // none is. term and name are the character set and the exact name bytes expected in the entry.
    struct Case {
        std::string msh18, pid5, entryCharset, term, name;
        bool accepted;
    };
    const Case kCases[] = {
        {"8859/1", "M\xFCLLER^HANS", "", "ISO_IR 100", "M\xFCLLER^HANS", true},
        {"8859/1", "M\\XFC\\LLER^HANS", "", "ISO_IR 100", "M\xFCLLER^HANS", true},
        {"8859/1", "M\xFCLLER^HANS", "ISO_IR 192", "ISO_IR 192", "M\xC3\xBCLLER^HANS", true},
        {"UNICODE UTF-8", "M\xC3\xBCLLER^HANS", "ISO_IR 100", "ISO_IR 100", "M\xFCLLER^HANS", true},
        {"8859/7", "\xC1\xCB\xC5\xDE", "", "ISO_IR 126", "\xC1\xCB\xC5\xDE", true},
        // Greek letters have no place in Latin-1: refused, never "?".
        {"8859/7", "\xC1\xCB\xC5\xDE", "ISO_IR 100", "", "", false},
        // Bytes that are no UTF-8.
        {"UNICODE UTF-8", "M\xFCLLER", "", "", "", false},
    };
    for (const Case& c : kCases) {
        // Both settings are assigned in each round, since settings_ outlives the case and would
        // otherwise carry over the set asked for before.
        settings_.entryCharsetGiven = !c.entryCharset.empty();
        settings_.entryCharset = c.entryCharset;
        Order order;
        order.charset = c.msh18;
        order.pid = "PID|1||P1||" + c.pid5;
        const Hl7Outcome outcome = send(orm(order));
        EXPECT_EQ(outcome.accepted(), c.accepted) << c.msh18 << " " << c.pid5 << ": " << outcome.text;
        if (c.accepted) {
            EXPECT_EQ(value(kEntry, "SpecificCharacterSet"), c.term);
            EXPECT_EQ(value(kEntry, "PatientName"), c.name);
        } else {
            EXPECT_EQ(outcome.error, 102);
            EXPECT_TRUE(names().empty());
        }
        // All cases use the same placer number, so a leftover entry would be updated instead of
        // created, and a refused case would not find the worklist empty.
        for (const std::string& name : names()) (void)store_->remove(kAe, {name});
    }
}

// Two orders of P1 and one of P2 are set up first, so that each later message shows both whom it
// reaches and whom it leaves alone.
TEST_F(Hl7OrderTest, PatientUpdatesReachEveryEntryAndMergesMoveThem) {
    expectAccepted(orm(Order{}));
    Order second;
    second.placer = "PL2";
    second.accession = "A2";
    expectAccepted(orm(second));
    Order other;
    other.placer = "PL3";
    other.pid = "PID|1||P2||ROE^RICHARD";
    expectAccepted(orm(other));
    const std::string e2 = hl7EntryName("PPL2", "");
    const std::string e3 = hl7EntryName("PPL3", "");

    for (const char* event : {"A08", "A31"}) {
        const std::string name = std::string("DOE^JANE") + event;
        // PID-7 holds the null and the segment ends there, so PID-8, the sex, is absent. P1 is
        // sent without an issuer and still matches the entries, whose issuer is HOSP.
        const Hl7Outcome update = send(header(std::string("ADT^") + event, std::string("U") + event, "2.5.1", "") +
                                       "EVN|" + event + "\rPID|1||P1||DOE^JANE" + event + "||\"\"\rPV1|1|O\r");
        ASSERT_EQ(update.code, "AA") << update.text;
        EXPECT_EQ(value(kEntry, "PatientName"), "DOE^JANE" + std::string(event));
        EXPECT_EQ(value(e2, "PatientName"), "DOE^JANE" + std::string(event));
        EXPECT_EQ(value(kEntry, "PatientBirthDate"), "");     // "" cleared it
        EXPECT_EQ(value(kEntry, "PatientSex"), "M");          // absent: kept
        EXPECT_EQ(value(kEntry, "Modality"), "CT");           // no demographic
        EXPECT_EQ(value(e3, "PatientName"), "ROE^RICHARD");  // another patient
        (void)name;
    }

    // PID-3 names the patient who remains and MRG-1 the one who is given up, so entries move from
    // P1 to P9. No entry had P9 before: the remaining patient need not be in the worklist yet.
    const Hl7Outcome merge = send(header("ADT^A40", "M1", "2.5.1", "") +
                                  "EVN|A40\rPID|1||P9^^^HOSP||DOE^JANE\rMRG|P1^^^HOSP\r");
    ASSERT_EQ(merge.code, "AA") << merge.text;
    EXPECT_EQ(value(kEntry, "PatientID"), "P9");
    EXPECT_EQ(value(e2, "PatientID"), "P9");
    EXPECT_EQ(value(e3, "PatientID"), "P2");
    // Without an MRG segment nobody says whose entries should move, which counts as a missing
    // required field.
    EXPECT_EQ(send(header("ADT^A40", "M2", "2.5.1", "") + "EVN|A40\rPID|1||P9\r").error, 101);
}

TEST_F(Hl7OrderTest, EachImagingProcedureOfAnOmiIsAnEntryOfItsOwn) {
    // The start and the priority come from TQ1-7 and TQ1-9 here, not from ORC-7. Each IPC gives
    // the accession number, procedure ID, study UID, step ID and modality in its first five
    // fields. The second one ends there, so it has neither a protocol nor a station of its own.
    const std::string omi = header("OMI^O23^OMI_O23", "O1", "2.5.1", "") +
                            "PID|1||P1||DOE^JOHN\r"
                            "ORC|NW|PL7|FL7\r"
                            "TQ1|1||||||202601051100||S\r"
                            "OBR|1|PL7|FL7|MRBRAIN^MR Brain\r"
                            "IPC|ACC7|RP7|1.2.3.7|SPS7A|MR|P7^Brain protocol^L|STATION7||MR_AE_1\r"
                            "IPC|ACC7|RP7|1.2.3.7|SPS7B|MR\r";
    Hl7Mapping mapping = defaultHl7Mapping();
    std::string problem;
    // The JSON is applied on top of the default mapping: what it does not mention stays in force,
    // as the checks of the other attributes show.
    ASSERT_TRUE(applyHl7MappingJson(R"({"tables": {"station": {"MR": "MR_TABLE"}}})", mapping, problem)) << problem;
    const Hl7Outcome outcome = send(omi, mapping);
    ASSERT_EQ(outcome.code, "AA") << outcome.text;
    // The step ID is joined to the order's key with a plus sign, here hl7-PPL7+SPS7A.wl, which
    // keeps the two steps of one order apart.
    const std::string a = hl7EntryName("PPL7", "SPS7A");
    const std::string b = hl7EntryName("PPL7", "SPS7B");
    EXPECT_EQ(names(), (std::vector<std::string>{a, b}));
    EXPECT_EQ(value(a, "StudyInstanceUID"), "1.2.3.7");
    EXPECT_EQ(value(a, "ScheduledProcedureStepID"), "SPS7A");
    EXPECT_EQ(value(b, "ScheduledProcedureStepID"), "SPS7B");
    EXPECT_EQ(value(a, "ScheduledStationAETitle"), "MR_AE_1");   // from the order
    EXPECT_EQ(value(b, "ScheduledStationAETitle"), "MR_TABLE");  // from the modality's table
    EXPECT_EQ(value(a, "ScheduledStationName"), "STATION7");
    EXPECT_EQ(value(a, "ScheduledProcedureStepSequence[0].ScheduledProtocolCodeSequence[0].CodeMeaning"),
              "Brain protocol");
    EXPECT_EQ(value(b, "ScheduledProcedureStepSequence[0].ScheduledProtocolCodeSequence[0].CodeValue"), "<no item>");
    EXPECT_EQ(value(a, "ScheduledProcedureStepStartTime"), "1100");
    EXPECT_EQ(value(a, "RequestedProcedurePriority"), "STAT");

    // A status or cancel without IPCs reaches both.
    const std::string orc = header("OMI^O23^OMI_O23", "O4", "2.5.1", "") + "PID|1||P1\rORC|";
    ASSERT_EQ(send(orc + "SC|PL7|||IP\r", mapping).code, "AA");
    EXPECT_EQ(value(a, "ScheduledProcedureStepStatus"), "STARTED");
    EXPECT_EQ(value(b, "ScheduledProcedureStepStatus"), "STARTED");
    ASSERT_EQ(send(orc + "CA|PL7\r", mapping).code, "AA");
    EXPECT_TRUE(names().empty());
}

TEST_F(Hl7OrderTest, AStatusOrCancelWithoutIpcsReachesOnlyItsOwnOrdersEntries) {
    // The steps of order PL7, one ID reading like an escape ("_12").
    const std::string omi = header("OMI^O23^OMI_O23", "O1", "2.5.1", "") +
                            "PID|1||P1||DOE^JOHN\r"
                            "ORC|NW|PL7|FL7\r"
                            "TQ1|1||||||202601051100||S\r"
                            "OBR|1|PL7|FL7|MRBRAIN^MR Brain\r"
                            "IPC|ACC7|RP7|1.2.3.7|SPS7A|MR\r"
                            "IPC|ACC7|RP7|1.2.3.7|12|MR\r";
    ASSERT_EQ(send(omi).code, "AA");
    // Another patient's order whose name begins as those of PL7's steps.
    expectAccepted(orm(otherPatientsOrder("PL7/2")));
    // The slash is written as _2f, so this is hl7-PPL7_2f2.wl. It begins with hl7-PPL7 just as the
    // step entries do, and a search by that beginning alone would change or remove an entry of
    // another patient.
    const std::string others = hl7EntryName("PPL7/2", "");
    ASSERT_EQ(names().size(), 3u);

    const std::string orc = header("OMI^O23^OMI_O23", "O4", "2.5.1", "") + "PID|1||P1\rORC|";
    ASSERT_EQ(send(orc + "SC|PL7|||IP\r").code, "AA");
    EXPECT_EQ(value(hl7EntryName("PPL7", "SPS7A"), "ScheduledProcedureStepStatus"), "STARTED");
    EXPECT_EQ(value(hl7EntryName("PPL7", "12"), "ScheduledProcedureStepStatus"), "STARTED");
    EXPECT_EQ(value(others, "ScheduledProcedureStepStatus"), "SCHEDULED");
    ASSERT_EQ(send(orc + "CA|PL7\r").code, "AA");
    EXPECT_EQ(names(), std::vector<std::string>{others});
    EXPECT_EQ(value(others, "PatientID"), "P2");
}

TEST_F(Hl7OrderTest, AStepAndAnotherOrderNeverShareAnEntryAndStepsNamedBeforeAreKept) {
    // The step 2001 of PL7 and the order "PL7 01": once one name.
    const auto omi = [](const std::string& id, const std::string& control) {
        return header("OMI^O23^OMI_O23", id, "2.5.1", "") + "PID|1||P1||DOE^JOHN\rORC|" + control +
               "|PL7|FL7\rTQ1|1||||||202601051100||S\rOBR|1|PL7|FL7|MRBRAIN^MR Brain\rIPC|ACC7|RP7|1.2.3.7|2001|MR\r";
    };
    ASSERT_EQ(send(omi("O1", "NW")).code, "AA");
    Order other = otherPatientsOrder("PL7 01");
    expectAccepted(orm(other));
    // The step becomes hl7-PPL7+2001.wl. In the order's number the space is written as _20, giving
    // hl7-PPL7_2001.wl, the name a step joined with an underscore would have too.
    const std::string step = hl7EntryName("PPL7", "2001");
    const std::string order = hl7EntryName("PPL7 01", "");
    EXPECT_EQ(names(), (std::vector<std::string>{step, order}));
    EXPECT_EQ(value(step, "PatientID"), "P1");
    EXPECT_EQ(value(order, "PatientID"), "P2");

    // The step as named before: its order still updates and cancels it,
    // and the other order, whose name it has, never takes it.
    ASSERT_EQ(store_->transact(kAe, [&](WorklistStoreTransaction& transaction) {
                  return transaction.removeEntry(order);
              }).good(), true);
    const std::string legacy = hl7LegacyStepName("PPL7", "2001");
    ASSERT_EQ(legacy, order);
    // Moves the file directly on disk, past the store, so that the step's content stands under the
    // older name when the next message looks for it.
    std::filesystem::rename(db_.path(step), db_.path(legacy));
    ASSERT_EQ(send(omi("O2", "XO")).code, "AA");
    // A single name proves that the update was written back to the older file and did not create a
    // second entry for the same step.
    EXPECT_EQ(names(), std::vector<std::string>{legacy});
    other.id = "C3";
    // This order's only possible name is taken by a step of P1. It is refused, since writing would
    // replace that patient's entry with data of P2.
    const Hl7Outcome refused = send(orm(other));
    EXPECT_EQ(refused.code, "AR") << refused.text;
    EXPECT_EQ(value(legacy, "PatientID"), "P1");
    ASSERT_EQ(send(header("OMI^O23^OMI_O23", "O4", "2.5.1", "") + "PID|1||P1\rORC|CA|PL7\r").code, "AA");
    EXPECT_TRUE(names().empty());
}

TEST_F(Hl7OrderTest, TheProceduresOfAnOrderCanBeStepsOfOneEntry) {
    const std::string omi = header("OMI^O23^OMI_O23", "O2", "2.5.1", "") +
                            "PID|1||P1||DOE^JOHN\r"
                            "ORC|NW|PL8|FL8\r"
                            "TQ1|1||||||202601051100\r"
                            "OBR|1|PL8|FL8|MRBRAIN^MR Brain\r"
                            "IPC|ACC8|RP8|1.2.3.8|SPS8A|MR\r"
                            "IPC|ACC8|RP8|1.2.3.8|SPS8B|CT\r";
    Hl7Mapping mapping = defaultHl7Mapping();
    std::string problem;
    // With "steps" the IPC segments become items of one step sequence in the order they arrive:
    // SPS8A is item 0 and SPS8B item 1. The entry is named after the order alone.
    ASSERT_TRUE(applyHl7MappingJson(R"({"procedures": "steps"})", mapping, problem)) << problem;
    ASSERT_EQ(send(omi, mapping).code, "AA");
    const std::string name = hl7EntryName("PPL8", "");
    EXPECT_EQ(names(), std::vector<std::string>{name});
    EXPECT_EQ(value(name, "ScheduledProcedureStepSequence[0].ScheduledProcedureStepID"), "SPS8A");
    EXPECT_EQ(value(name, "ScheduledProcedureStepSequence[1].ScheduledProcedureStepID"), "SPS8B");
    EXPECT_EQ(value(name, "ScheduledProcedureStepSequence[1].Modality"), "CT");
    // The one TQ1 stands for both procedures, so its start has to be copied into the second item
    // as well, and so does the initial status.
    EXPECT_EQ(value(name, "ScheduledProcedureStepSequence[1].ScheduledProcedureStepStartDate"), "20260105");
    EXPECT_EQ(value(name, "ScheduledProcedureStepSequence[1].ScheduledProcedureStepStatus"), "SCHEDULED");
    EXPECT_EQ(value(name, "AccessionNumber"), "ACC8");
    // A discontinue reaches every step.
    ASSERT_EQ(send(header("OMI^O23^OMI_O23", "O3", "2.5.1", "") + "PID|1||P1\rORC|DC|PL8\r", mapping).code, "AA");
    EXPECT_EQ(value(name, "ScheduledProcedureStepSequence[1].ScheduledProcedureStepStatus"), "DISCONTINUED");
}

TEST_F(Hl7OrderTest, TheAccessionNumberCanBeTheKey) {
    Hl7Mapping mapping = defaultHl7Mapping();
    std::string problem;
    // In "rows" an array lists the places to read, null drops a default row, and an object adds a
    // table to a place. In the table CAT becomes CT, and "*" takes whatever is not listed, so XRAY
    // becomes OT.
    ASSERT_TRUE(applyHl7MappingJson(R"({"key": "accession", "rows": {"AdmissionID": ["PV1-19.1"],
        "PatientSex": null, "Modality": {"from": "OBR-24", "table": "modality"}},
        "tables": {"modality": {"CAT": "CT", "*": "OT"}}})",
                                    mapping, problem))
        << problem;
    Order order;
    order.modality = "CAT";
    // The placer number is not needed when the accession number is the key.
    order.placer = "";
    ASSERT_EQ(send(orm(order), mapping).code, "AA");
    const std::string name = hl7EntryName("AA1", "");
    EXPECT_EQ(names(), std::vector<std::string>{name});
    EXPECT_EQ(value(name, "Modality"), "CT");
    // PID-8 still says M; the value is empty because its row was dropped.
    EXPECT_EQ(value(name, "PatientSex"), "");
    order.modality = "XRAY";
    order.id = "C2";
    ASSERT_EQ(send(orm(order), mapping).code, "AA");
    EXPECT_EQ(value(name, "Modality"), "OT");
    order.accession = "";
    // The key itself is now empty, so the entry cannot be named and the order is refused.
    EXPECT_EQ(send(orm(order), mapping).error, 101);
}

TEST(Hl7Mapping, RefusesWhatItCannotUse) {
    // The texts fail at different levels: a top level that is no object, unknown words or members,
    // a place without its hyphen, a table that is not defined. PixelData is a real attribute that
    // a row may not fill. The two rows after it use real keywords inside sequences they do not
    // belong to.
    const char* const kBad[] = {
        "[]",
        R"({"key": "mrn"})",
        R"({"procedures": "some"})",
        R"({"rows": {"NoSuchKeyword": ["PID-3"]}})",
        R"({"rows": {"PatientID": ["PID3"]}})",
        R"({"rows": {"PatientID": [{"from": "PID-3", "as": "money"}]}})",
        R"({"rows": {"PatientID": [{"from": "PID-3", "table": "none"}]}})",
        R"({"rows": {"PixelData": ["PID-3"]}})",
        R"({"rows": {"ScheduledProcedureStepSequence[0].CodeValue": ["PID-3"]}})",
        R"({"rows": {"RequestedProcedureCodeSequence[0].ScheduledProtocolCodeSequence[0].CodeValue": ["PID-3"]}})",
        R"({"colour": 1})",
    };
    for (const char* text : kBad) {
        // A new mapping for each text, so a refusal cannot come from something an earlier text
        // left in it.
        Hl7Mapping mapping = defaultHl7Mapping();
        std::string problem;
        EXPECT_FALSE(applyHl7MappingJson(text, mapping, problem)) << text;
        EXPECT_FALSE(problem.empty());
    }
    Hl7Place place;
    // A place is a segment, then field, component and subcomponent; text() has to give back what
    // was parsed.
    EXPECT_TRUE(parseHl7Place("OBR-27.4.1", place));
    EXPECT_EQ(place.text(), "OBR-27.4.1");
    // Refused are a field number of zero, a missing number, a segment of two small letters, a dot
    // with nothing after it, a fourth level and a number out of range.
    for (const char* text : {"OBR-0", "OBR-", "ob-1", "OBR-1.", "OBR-1.2.3.4", "OBR-99999"})
        EXPECT_FALSE(parseHl7Place(text, place)) << text;
}

TEST(Hl7EntryName, DifferentKeysNeverShareAName) {
    // The name is used as a file name, so a slash must not remain in it; it is written as an
    // underscore and its hex code 2f.
    EXPECT_EQ(hl7EntryName("PA/B", ""), "hl7-PA_2fB.wl");
    EXPECT_NE(hl7EntryName("PA_B", ""), hl7EntryName("PA/B", ""));
    EXPECT_NE(hl7EntryName("PPL7", "2001"), hl7EntryName("PPL7 01", ""));
    EXPECT_EQ(hl7EntryName("PPL7", "S/1"), "hl7-PPL7+S_2f1.wl");
    // Two keys of 202 characters that differ only in the last one: simply cutting long names would
    // make them the same.
    EXPECT_NE(hl7EntryName("P" + std::string(200, 'x') + "1", ""), hl7EntryName("P" + std::string(200, 'x') + "2", ""));
    // 500 bytes that cannot stand in a name as they are; even then, and with a step ID added, the
    // name must keep to its limit.
    EXPECT_LE(hl7EntryName(std::string(500, '\xff'), "s").size(), 120u);
}

// The same outcome is acknowledged in two versions, because the form of MSH-9 and of the ERR
// segment depends on the version of the message being answered.
TEST(Hl7Ack, SwapsTheEndsAndPlacesTheErrorByVersion) {
    for (const std::string version : {"2.3.1", "2.5.1"}) {
        Hl7Message message;
        std::string problem;
        ASSERT_TRUE(message.parse("MSH|^~\\&|RIS|HOSP|TF|RAD|1||ORM^O01|C7|P|" + version + "||||||8859/1\r", problem));
        Hl7Outcome outcome;
        outcome.code = "AE";
        outcome.error = 101;
        // The segment PID, its first occurrence, field 3 and the first repetition.
        outcome.location = Hl7Location{"PID", 1, 3, 1};
        outcome.text = "no | patient";
        const std::string ack = buildHl7Ack(message, outcome, "ID1", "20260105");
        // RIS|HOSP and TF|RAD change places, since the receiver now sends. The event O01, the
        // version and the character set are taken from the message, and 2.5.1 adds the structure
        // ACK as a third component. The reply has a control ID of its own, ID1.
        const std::string expectedMsh =
            "MSH|^~\\&|TF|RAD|RIS|HOSP|20260105||ACK^O01" + std::string(version == "2.5.1" ? "^ACK" : "") +
            "|ID1|P|" + version + "||||||8859/1\r";
        EXPECT_EQ(ack.substr(0, expectedMsh.size()), expectedMsh);
        // MSA-2 returns the control ID of the message, by which the sender matches the answer. The
        // bar in the text would start a new field, so it is escaped as \F\.
        EXPECT_NE(ack.find("\rMSA|AE|C7|no \\F\\ patient\r"), std::string::npos) << ack;
        // 2.5.1 has separate fields: the location in ERR-2, the code in ERR-3, the severity in
        // ERR-4 and the text in ERR-8. 2.3.1 packs everything into ERR-1, where the code is the
        // fourth component and its parts are therefore split by ampersands.
        const std::string err = version == "2.5.1" ? "ERR||PID^1^3^1^1|101^Required field missing^HL70357|E||||no \\F\\ patient\r"
                                                   : "ERR|PID^1^3^101&Required field missing&HL70357\r";
        EXPECT_NE(ack.find(err), std::string::npos) << ack;
    }
    // Works from the raw text, not from a parsed message, and still has to find the control ID C8
    // in it for the MSA segment.
    const std::string reject = buildHl7Reject("MSH|^~\\&|A|B|C|D|1||ORM^O01|C8|P\rbroken", 102, "bad", "ID2", "1");
    EXPECT_NE(reject.find("\rMSA|AR|C8|bad\r"), std::string::npos) << reject;
    // MSH-10 holds at most 20 characters in these versions of HL7.
    EXPECT_LE(nextHl7ControlId().size(), 20u);
    EXPECT_NE(nextHl7ControlId(), nextHl7ControlId());
}

}  // namespace

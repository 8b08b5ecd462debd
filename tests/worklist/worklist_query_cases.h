// The find table: queries over the five readable fixtures and the patient
// IDs each must answer, shared by the directory scan's tests and the
// tests of every store.
#pragma once

#include <string>
#include <vector>

#include "worklist_test_support.h"

namespace wltest {

// One row of the table: buildQuery turns the keys into a query, and ids says which fixtures must
// answer it. Rows are filled by position, so a new field has to go after the existing ones or
// every row must change.
struct QueryCase {
    const char* what;
    // Top-level key and value, then up to two step keys with values (a null
    // key is left out). stepItem false: no sequence in the query at all.
    DcmTagId topKey;
    const char* topValue;
    bool stepItem;
    DcmTagId stepKey1;
    const char* stepValue1;
    DcmTagId stepKey2;
    const char* stepValue2;
    // Expected patient IDs, written in ascending order in every row; an empty list means that
    // nothing may match.
    std::vector<std::string> ids;
    // Responses carry only what was asked for, so every query asks for the
    // patient ID as well (an empty key, which matches anything) unless it
    // must stay bare to show that nothing matches.
    bool bare = false;
};

// GoogleTest finds this overload through the namespace of QueryCase, so it has to stay in the same
// namespace. Failure messages then show the row's description instead of its raw bytes.
inline void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.what; }

// A default-constructed tag that marks a key as left out; buildQuery compares against it and
// ignores the value that goes with it.
inline const DcmTagId kNone;

// The modality row, for example, becomes an empty patient ID at the top level plus one step item
// holding Modality MR.
inline DcmDataset buildQuery(const QueryCase& c) {
    DcmDataset query;
    // Skipped when the row's own top-level key is the patient ID, since that key is added with its
    // value on the next line.
    if (!c.bare && c.topKey != DCM_PatientID) addText(query, DCM_PatientID, "");
    if (c.topKey != kNone) addText(query, c.topKey, c.topValue);
    // The step keys take effect only when stepItem is true. If it is true and both keys are kNone,
    // the query holds an empty step item, which is a case of its own in the table.
    if (c.stepItem) {
        DcmItem& item = addStepItem(query);
        if (c.stepKey1 != kNone) addText(item, c.stepKey1, c.stepValue1);
        if (c.stepKey2 != kNone) addText(item, c.stepKey2, c.stepValue2);
    }
    return query;
}

// Has to be defined before kQueryCases, which copies it while being initialised.
inline const std::vector<std::string> kAll = {"1001", "1002", "1003", "1004", "1005"};

// Some rows only make sense together. MR1 finds 1001 and 1004 and MR2 finds 1001, so the two
// values asked as one, joined by a single backslash, leave 1001. Fixture 1002 is expected up to
// 20011130 and from 20011222 on, which no single date can satisfy, yet not for 20011221 to
// 20011222, so its later date lies after the 22nd. The names Doe^* give 1001 and 1004 while C*
// gives 1002 and 1005, hence no match for Doe^* with CT. The two rows ending in true are bare,
// because an added empty patient ID would match every fixture.
inline const std::vector<QueryCase> kQueryCases = {
        QueryCase{"empty name matches all", DCM_PatientsName, "", false, kNone, "", kNone, "", kAll},
        QueryCase{"name prefix", DCM_PatientsName, "Doe^*", false, kNone, "", kNone, "", {"1001", "1004"}},
        QueryCase{"name is case-sensitive", DCM_PatientsName, "doe^*", false, kNone, "", kNone, "", {}},
        QueryCase{"name with ?", DCM_PatientsName, "Doe^J?hn", false, kNone, "", kNone, "", {"1001"}},
        QueryCase{"* matches a file without name", DCM_PatientsName, "*", false, kNone, "", kNone, "", kAll},
        QueryCase{"D* does not", DCM_PatientsName, "D*", false, kNone, "", kNone, "", {"1001", "1004"}},
        QueryCase{"patient id", DCM_PatientID, "1003", false, kNone, "", kNone, "", {"1003"}},
        QueryCase{"empty step item", DCM_PatientID, "", true, kNone, "", kNone, "", kAll},
        QueryCase{"modality", kNone, "", true, DCM_Modality, "MR", kNone, "", {"1001", "1004"}},
        QueryCase{"station AE through its second value", kNone, "", true, DCM_ScheduledStationAETitle, "MR1",
                  kNone, "", {"1001", "1004"}},
        QueryCase{"station AE first value", kNone, "", true, DCM_ScheduledStationAETitle, "MR2", kNone, "",
                  {"1001"}},
        QueryCase{"station name second value", kNone, "", true, DCM_ScheduledStationName, "MRBACK*", kNone, "",
                  {"1001"}},
        QueryCase{"single date", kNone, "", true, DCM_ScheduledProcedureStepStartDate, "20011221", kNone, "",
                  {"1001", "1003", "1005"}},
        QueryCase{"dotted date", kNone, "", true, DCM_ScheduledProcedureStepStartDate, "2001.12.21", kNone, "",
                  {"1001", "1003", "1005"}},
        QueryCase{"december 2001", kNone, "", true, DCM_ScheduledProcedureStepStartDate, "20011201-20011231",
                  kNone, "", kAll},
        QueryCase{"from a day", kNone, "", true, DCM_ScheduledProcedureStepStartDate, "20011222-", kNone, "",
                  {"1002", "1004"}},
        QueryCase{"up to a day", kNone, "", true, DCM_ScheduledProcedureStepStartDate, "-20011130", kNone, "",
                  {"1002"}},
        QueryCase{"time range", kNone, "", true, DCM_ScheduledProcedureStepStartTime, "1200-1300", kNone, "",
                  {"1001", "1002", "1003"}},
        QueryCase{"two step keys", kNone, "", true, DCM_Modality, "MR", DCM_ScheduledProcedureStepStartDate,
                  "20011222", {"1004"}},
        QueryCase{"name and step key both needed", DCM_PatientsName, "Doe^*", true, DCM_Modality, "CT", kNone, "",
                  {}},
        QueryCase{"location and comments", kNone, "", true, DCM_ScheduledProcedureStepLocation, "Room 3",
                  DCM_CommentsOnTheScheduledProcedureStep, "Bring*", {"1001"}},
        QueryCase{"a non-matching key alone keeps no item", kNone, "", true,
                  DCM_ScheduledProcedureStepDescription, "Knee MR", kNone, "", {}},
        QueryCase{"an asked-for key alone matches", DCM_AccessionNumber, "", false, kNone, "", kNone, "", kAll},
        QueryCase{"a valued non-matching key alone matches nothing", DCM_AccessionNumber, "ACC1001", false, kNone,
                  "", kNone, "", {}, true},
        QueryCase{"an empty query matches nothing", kNone, "", false, kNone, "", kNone, "", {}, true},
        QueryCase{"patient id with ?", DCM_PatientID, "100?", false, kNone, "", kNone, "", kAll},
        QueryCase{"both station values asked as one", kNone, "", true, DCM_ScheduledStationAETitle, "MR2\\MR1",
                  kNone, "", {"1001"}},
        QueryCase{"modality with *", kNone, "", true, DCM_Modality, "C*", kNone, "", {"1002", "1005"}},
        QueryCase{"dotted date range", kNone, "", true, DCM_ScheduledProcedureStepStartDate,
                  "2001.12.21-2001.12.22", kNone, "", {"1001", "1003", "1004", "1005"}},
        QueryCase{"station, modality and date together", kNone, "", true, DCM_ScheduledStationAETitle, "CT1",
                  DCM_Modality, "CT", {"1002"}},
};

}  // namespace wltest

// The status detail of a failed find: only AT and LO elements are copied
// in, an over-long value is reported but still sent, and each element
// shows on the error stream.
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "app/service.h"
#include "data/tree/dataset.h"
#include "data/dictionary/tag_keys.h"
#include "data/values/numeric.h"
#include "data/values/string_vrs.h"
#include "support/console_capture.h"

namespace {

// Calls addStatusDetail directly and checks both the data set it builds and the text it prints.
// The function gets the address of detail_, creates the data set there when it is first given an
// element, and adds to the same one on later calls. The fixture owns the result and deletes it,
// which does nothing when it is still null.
class StatusDetail : public ::testing::Test {
protected:
    void TearDown() override { delete detail_; }

    DcmDataset* detail_ = nullptr;
    ConsoleCapture console_{ConsoleCapture::Joined};
};

TEST_F(StatusDetail, NoElementLeavesItAlone) {
    addStatusDetail(&detail_, nullptr);
    EXPECT_EQ(detail_, nullptr);
    EXPECT_EQ(console_.output(), "");
}

TEST_F(StatusDetail, TwoOffendingTagsAreReportedTooLargeAndStillSent) {
    DcmValueAT offending(DcmTag(DCM_OffendingElement, EVR_AT), 0);
    ASSERT_TRUE(offending.putTagKeyAt(DcmTagId{0x0008, 0x0060}, 0).good());
    ASSERT_TRUE(offending.putTagKeyAt(DcmTagId{0x0010, 0x0040}, 1).good());
    // Each tag takes 4 bytes, so the two make a value of 8 where the limit is 4.
    addStatusDetail(&detail_, &offending);

    ASSERT_NE(detail_, nullptr);
    ASSERT_EQ(detail_->elementCount(), 1u);
    EXPECT_EQ(detail_->elementAt(0)->length(), 8u);
    const std::string text = console_.output();
    // Searching backwards from position 0 can only match at the very start, so the output must
    // begin with this text while anything may follow it.
    EXPECT_EQ(text.rfind("  Status Detail: taskfind: addStatusDetail: INTERNAL ERROR: value too large (max 4) for AT: \n"
                         "(0000,0901) AT    (0008,0060)\\(0010,0040)",
                         0),
              0u)
        << text;
}

TEST_F(StatusDetail, AnErrorCommentReplacesTheOneBefore) {
    DcmValueLO first(DcmTag(DCM_ErrorComment, EVR_LO), 0);
    ASSERT_TRUE(first.putString("first").good());
    DcmValueLO second(DcmTag(DCM_ErrorComment, EVR_LO), 0);
    ASSERT_TRUE(second.putString("Error in SCP Worklist Database").good());
    addStatusDetail(&detail_, &first);
    // Both elements have the tag (0000,0902), so the second takes the place of the first and the
    // count stays at 1.
    addStatusDetail(&detail_, &second);

    ASSERT_EQ(detail_->elementCount(), 1u);
    std::string value;
    ASSERT_TRUE(detail_->elementAt(0)->getFullString(value, false).good());
    EXPECT_EQ(value, "Error in SCP Worklist Database");
    EXPECT_NE(console_.output().find("  Status Detail: (0000,0902) LO    [Error in SCP Worklist Database]"),
              std::string::npos)
        << console_.output();
}

TEST_F(StatusDetail, OtherValueRepresentationsAreRefused) {
    DcmValueCS modality(DcmTag(DcmTagId{0x0008, 0x0060}, EVR_CS), 0);
    ASSERT_TRUE(modality.putString("CT").good());
    addStatusDetail(&detail_, &modality);

    // A refused element still leaves a data set behind, an empty one and not a null pointer.
    ASSERT_NE(detail_, nullptr);
    EXPECT_EQ(detail_->elementCount(), 0u);
    EXPECT_EQ(console_.output(), "  Status Detail: taskfind: addStatusDetail: unsupported status detail type: CS\n");
}

}  // namespace

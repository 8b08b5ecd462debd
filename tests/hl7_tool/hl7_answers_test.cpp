// The answers kept for messages sent again: durable across a restart, a
// record cut short by a crash dropped, the file bounded.
#include "hl7_tool/hl7_answers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

class Hl7AnswersTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/taskfind-hl7-answers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        path_ = directory_ + "/answers";
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::string directory_;
    std::string path_;
};

TEST_F(Hl7AnswersTest, AnswersSurviveARestartAndATornTailIsDropped) {
    const std::string key = Hl7Answers::keyOf("RIS", "HOSP", "C1");
    const std::string answer = "MSH|^~\\&|A\rMSA|AA|C1\r";  // holds CRs and separators
    {
        Hl7Answers answers;
        std::string problem;
        ASSERT_TRUE(answers.open(path_, 10, problem)) << problem;
        ASSERT_TRUE(answers.remember(key, answer, problem)) << problem;
        // A second process may not share the file.
        Hl7Answers other;
        EXPECT_FALSE(other.open(path_, 10, problem));
        EXPECT_NE(problem.find("in use"), std::string::npos);
    }
    const auto whole = std::filesystem::file_size(path_);
    {
        std::ofstream tail(path_, std::ios::app | std::ios::binary);
        tail << "R 9 400\nRIS";  // a crash in the middle of a record
    }
    Hl7Answers answers;
    std::string problem;
    ASSERT_TRUE(answers.open(path_, 10, problem)) << problem;
    std::string found;
    ASSERT_TRUE(answers.find(key, found));
    EXPECT_EQ(found, answer);
    EXPECT_FALSE(answers.find(Hl7Answers::keyOf("RIS", "HOSP2", "C1"), found));
    EXPECT_EQ(std::filesystem::file_size(path_), whole);
}

TEST_F(Hl7AnswersTest, TheOldestAnswersGoWhenTheLimitIsReached) {
    std::string problem;
    std::string found;
    {
        Hl7Answers answers;
        ASSERT_TRUE(answers.open(path_, 3, problem)) << problem;
        for (int n = 0; n < 20; ++n)
            ASSERT_TRUE(answers.remember("k" + std::to_string(n), "a" + std::to_string(n), problem));
        EXPECT_EQ(answers.size(), 3u);
        EXPECT_FALSE(answers.find("k16", found));
        EXPECT_TRUE(answers.find("k19", found));
        EXPECT_EQ(found, "a19");
        // The file is bounded too: at most twice the limit's records.
        EXPECT_LT(std::filesystem::file_size(path_), 7u * 16u);
    }
    Hl7Answers reopened;
    ASSERT_TRUE(reopened.open(path_, 3, problem)) << problem;
    EXPECT_TRUE(reopened.find("k17", found));
    EXPECT_FALSE(reopened.find("k16", found));
}

}  // namespace

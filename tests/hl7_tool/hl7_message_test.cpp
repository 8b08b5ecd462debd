// The HL7 message split, its escapes, and the MLLP frames around it.
#include "hl7_tool/hl7_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hl7_tool/mllp_framer.h"

namespace {

// The mixed line ends are deliberate: the LF after the PID segment's CR must not add a segment or
// stick to the next name. The two ORC segments serve the search and occurrence checks.
const std::string kMessage =
    "MSH|^~\\&|RIS|HOSP|TF|RAD|20260105||ORM^O01|C1|P|2.3.1\r"
    "PID|1||P1~P2^^^HOSP||DOE^JOHN&X\r\n"
    "ORC|NW|PL1\r"
    "ORC|XO|PL2|\r";

TEST(Hl7Message, FieldsAreNumberedAsHl7CountsThem) {
    Hl7Message message;
    std::string problem;
    ASSERT_TRUE(message.parse(kMessage, problem)) << problem;
    ASSERT_EQ(message.segmentCount(), 4u);
    // Field 1 of MSH is the separator itself, so the encoding characters are field 2 and "RIS" is
    // field 3. In other segments field 1 is the text after the first separator.
    EXPECT_EQ(message.fieldText(0, 1), "|");
    EXPECT_EQ(message.fieldText(0, 2), "^~\\&");
    EXPECT_EQ(message.fieldText(0, 9), "ORM^O01");
    EXPECT_EQ(message.fieldText(0, 12), "2.3.1");
    EXPECT_EQ(message.fieldText(0, 13), "");  // past the end
    EXPECT_EQ(message.fieldText(1, 3), "P1~P2^^^HOSP");
    EXPECT_EQ(message.fieldText(9, 1), "");  // no such segment
    // The search includes its start index: segment 3 is itself an ORC, and the second one in the
    // message.
    EXPECT_EQ(message.findSegment("ORC", 3), 3u);
    EXPECT_EQ(message.occurrence(3), 2u);
    // The separator at the end of "ORC|XO|PL2|" opens an empty third field, which counts.
    EXPECT_EQ(message.fieldCount(3), 3u);

    const Hl7Delimiters& d = message.delimiters();
    const std::string_view pid3 = message.fieldText(1, 3);
    // The numbers select repetition, then component, both from 1: "P1~P2^^^HOSP" has HOSP as
    // component 4 of repetition 2. Positions past the end give empty text.
    EXPECT_EQ(hl7Value(pid3, d, 1, 1), "P1");
    EXPECT_EQ(hl7Value(pid3, d, 2, 1), "P2");
    EXPECT_EQ(hl7Value(pid3, d, 2, 4), "HOSP");
    EXPECT_EQ(hl7Value(pid3, d, 2, 9), "");
    EXPECT_EQ(hl7Value(pid3, d, 3, 1), "");
    EXPECT_EQ(hl7Value(message.fieldText(1, 5), d, 1, 2, 2), "X");
}

TEST(Hl7Message, RefusesWhatIsNoMessage) {
    // In "MSHA" the letter A takes the separator's place and is refused with the same reason as
    // the doubled "^". Segments are numbered from 1 in the message text, so the bad name "P D" is
    // in segment 2.
    const std::pair<std::string, std::string> kCases[] = {
        {"", "does not start with an MSH"},
        {"PID|1\r", "does not start with an MSH"},
        {"MSH|^~\r", "encoding characters"},
        {"MSH|^^\\&|A\r", "distinct"},
        {"MSHA^~\\&|A\r", "distinct"},
        {"MSH|^~\\&|A\rP D|1\r", "segment 2"},
    };
    for (const auto& [text, reason] : kCases) {
        Hl7Message message;
        std::string problem;
        EXPECT_FALSE(message.parse(text, problem)) << text;
        EXPECT_NE(problem.find(reason), std::string::npos) << text << ": " << problem;
    }
}

TEST(Hl7Message, OtherDelimitersAreTakenFromTheHeader) {
    Hl7Message message;
    std::string problem;
    // The header sets # for fields, $ for components, * for repetitions, ! for escapes and % for
    // subcomponents. The last segment has no CR and is still read.
    ASSERT_TRUE(message.parse("MSH#$*!%#A#B\rPID#1#X$Y*Z", problem)) << problem;
    const Hl7Delimiters& d = message.delimiters();
    EXPECT_EQ(d.component, '$');
    EXPECT_EQ(hl7Value(message.fieldText(1, 2), d, 2, 1), "Z");
    std::string out;
    ASSERT_TRUE(hl7Unescape("a!F!b!S!", d, out, problem));
    EXPECT_EQ(out, "a#b$");
}

TEST(Hl7Escapes, AreUndoneOrRefused) {
    const Hl7Delimiters d;
    const std::pair<std::string, std::string> kGood[] = {
        {"A\\F\\B\\S\\C\\T\\D\\R\\E\\E\\", "A|B^C&D~E\\"},
        {"M\\XFC\\LLER", "M\xFCLLER"},
        {"\\XC3BC\\", "\xC3\xBC"},
        {"\\H\\bold\\N\\", "bold"},
        {"plain", "plain"},
    };
    for (const auto& [raw, expected] : kGood) {
        std::string out;
        std::string problem;
        EXPECT_TRUE(hl7Unescape(raw, d, out, problem)) << raw << ": " << problem;
        EXPECT_EQ(out, expected) << raw;
    }
    // In turn: an escape never closed, an odd number of hex digits, digits that are not hex, a
    // formatting command and a character set switch.
    for (const char* raw : {"a\\F", "\\XF\\", "\\XZZ\\", "\\.br\\", "\\Cxxyy\\"}) {
        std::string out;
        std::string problem;
        EXPECT_FALSE(hl7Unescape(raw, d, out, problem)) << raw;
        EXPECT_FALSE(problem.empty());
    }
    // A CR would end the segment, so escaping turns it into a space.
    EXPECT_EQ(hl7Escape("a|b^c\\d\re", d), "a\\F\\b\\S\\c\\E\\d e");
    EXPECT_EQ(hl7Readable("MSH|x\rPID|y\r"), "MSH|x<CR>\nPID|y<CR>");
}

struct Framed {
    MllpFramer::Event event;
    std::string text;
};

std::vector<Framed> feedAll(MllpFramer& framer, const std::vector<std::string>& pieces) {
    std::vector<Framed> out;
    for (const std::string& piece : pieces) {
        framer.feed(piece.data(), piece.size());
        std::string text;
        // Drains the framer before the next piece, as one piece can complete several frames.
        for (MllpFramer::Event event; (event = framer.next(text)) != MllpFramer::Event::None;)
            out.push_back({event, text});
    }
    return out;
}

TEST(MllpFramer, FramesSplitAnywhereComeOutWhole) {
    const std::string stream = MllpFramer::frame("MSH|one\r") + MllpFramer::frame("MSH|two\r");
    // Both ends are included, so an empty piece is tried too, as is a cut between the FS and CR
    // that close a frame.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        MllpFramer framer(1024);
        const std::vector<Framed> got = feedAll(framer, {stream.substr(0, cut), stream.substr(cut)});
        ASSERT_EQ(got.size(), 2u) << cut;
        EXPECT_EQ(got[0].text, "MSH|one\r");
        EXPECT_EQ(got[1].text, "MSH|two\r");
        EXPECT_EQ(framer.takeDiscarded(), 0u);
        EXPECT_FALSE(framer.inFrame());
    }
}

TEST(MllpFramer, BytesOutsideFramesAndCutFramesAreDiscardedAndCounted) {
    MllpFramer framer(1024);
    // Noise, a frame begun and abandoned by a new start block, a frame
    // ended by FS alone, noise after it.
    const std::vector<Framed> got = feedAll(framer, {"xy\x0b" "cut\x0b" "MSH|a\x1c" "zz\x0b" "MSH|b\x1c\r"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "MSH|a");
    EXPECT_EQ(got[1].text, "MSH|b");
    // Counted are "xy", "cut" and "zz", but not the start blocks. Taking the count resets it,
    // hence the 0 that follows.
    EXPECT_EQ(framer.takeDiscarded(), 2u + 3u + 2u);
    EXPECT_EQ(framer.takeDiscarded(), 0u);
}

TEST(MllpFramer, AFrameOverTheCapIsReportedOnceWithItsHeader) {
    MllpFramer framer(16);
    const std::string header = "MSH|^~\\&|A";
    const std::vector<Framed> got = feedAll(
        framer, {"\x0b" + header + "\r" + std::string(40, 'x'), std::string(40, 'y') + "\x1c\r",
                 MllpFramer::frame("MSH|ok")});
    // The first piece already exceeds the cap of 16, as the 10-byte header, its CR and 40 more
    // bytes make 51. The rest of that frame is skipped silently, and the next frame arrives
    // intact.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event, MllpFramer::Event::Oversize);
    EXPECT_EQ(got[0].text, header);
    EXPECT_EQ(got[1].event, MllpFramer::Event::Message);
    EXPECT_EQ(got[1].text, "MSH|ok");

    // Exactly at the cap is still a message.
    MllpFramer exact(6);
    // The cap applies to the 6 bytes of content, not to the framing bytes around them.
    const std::vector<Framed> fits = feedAll(exact, {MllpFramer::frame("MSH|ok")});
    ASSERT_EQ(fits.size(), 1u);
    EXPECT_EQ(fits[0].event, MllpFramer::Event::Message);
}

}  // namespace

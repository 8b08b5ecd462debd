// The short way of reading (plain elements straight from a file stream's
// buffer) against the long way (a buffer stream, which has no bytes at hand
// for it), and what a read selection leaves out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "codec_test_util.h"
#include "data/codec/file_stream.h"
#include "data/codec/read_selection.h"
#include "data/dictionary/tag_keys.h"
#include "data/file/file_format.h"
#include "data/file/meta_info.h"

using namespace codectest;

namespace {

// Builds encoded data sets byte by byte, writes them to temporary files and compares what
// different ways of reading make of them. readFile uses a DcmFileByteStream directly and
// readLongWay wraps one in LongWay; both end in readDataset, which keeps the result, the tree as
// text and the messages. The ReadSelection tests give the file stream a LeaveOut and check which
// elements are missing from the tree and when the selection calls itself unsure. The last test
// opens names in a directory handle and expects anything but a regular file to be refused.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Little endian, low byte first: 0x0010 becomes 10 00. The casts drop whatever lies above 16 bits.
void put16(Bytes& out, uint32_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

// The low half goes first, so 0x12345678 is written as 78 56 34 12.
void put32(Bytes& out, uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// In explicit VR encoding these have two reserved bytes and a 4-byte length after the VR, while
// other known VRs have a 2-byte length directly after it.
bool hasLongHeader(const std::string& vr) {
    for (const char* name : {"OB", "OW", "OF", "OD", "OL", "SQ", "UT", "UN", "UC", "UR"}) {
        if (vr == name) return true;
    }
    return false;
}

// An explicit VR little endian element; `length` overrides the value's.
Bytes element(uint16_t group, uint16_t number, const std::string& vr, const std::string& value,
              int64_t length = -1) {
    Bytes out;
    put16(out, group);
    put16(out, number);
    out.push_back(uint8_t(vr[0]));
    out.push_back(uint8_t(vr[1]));
    // A negative length means the size of the value. The parameter has 64 bits so that the
    // undefined length 0xffffffff stays positive and is not taken for that default.
    const uint32_t declared = length < 0 ? uint32_t(value.size()) : uint32_t(length);
    if (hasLongHeader(vr)) {
        // Two reserved zero bytes come before the long length: an OB of two bytes has the header
        // tag, 'O', 'B', 00 00, 02 00 00 00.
        put16(out, 0);
        put32(out, declared);
    } else {
        put16(out, declared);
    }
    // The value goes out as given, with no padding and no regard to the declared length. Callers
    // pad it themselves, as in "MR1 ", or leave it odd or too short on purpose.
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// A sequence of undefined length whose items have a defined length (or an
// undefined one with a delimiter).
Bytes sequence(uint16_t group, uint16_t number, const std::vector<Bytes>& items, bool definedItems) {
    // The header always declares an undefined length, so the sequence needs the delimiter written
    // at the end, whatever kind of items it has.
    Bytes out = element(group, number, "SQ", "", 0xffffffff);
    for (const Bytes& item : items) {
        // The item tag (fffe,e000) carries no VR, just a 4-byte length. An item holding only a CS
        // "MR" has 8 bytes of header and 2 of value, so a defined length is 10.
        put16(out, 0xfffe);
        put16(out, 0xe000);
        put32(out, definedItems ? uint32_t(item.size()) : 0xffffffffu);
        out = out + item;
        // Only an item of undefined length needs the delimiter (fffe,e00d); for a defined one its
        // length tells the end.
        if (!definedItems) {
            put16(out, 0xfffe);
            put16(out, 0xe00d);
            put32(out, 0);
        }
    }
    // The sequence delimiter (fffe,e0dd), with length 0.
    put16(out, 0xfffe);
    put16(out, 0xe0dd);
    put32(out, 0);
    return out;
}

// A file that cannot be opened gives no bytes, which the comparing test checks for before it
// reads.
Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Bytes(text.begin(), text.end());
}

// A temporary file holding some bytes, removed with the object.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes) {
        char pattern[] = "/tmp/taskfind-at-hand-XXXXXX";
        const int fd = mkstemp(pattern);
        // Fatal assertions cannot be used in a constructor, so failures are only recorded and the
        // descriptor is tested again before use.
        EXPECT_GE(fd, 0);
        path_ = pattern;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
            close(fd);
        }
    }
    ~TempFile() { std::remove(path_.c_str()); }
    // A copy would remove the file while the other object still names it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Read {
    Condition result = EC_Normal;
    std::string listing;
    std::string messages;
};

// No value is left in the file: both ways read every value.
constexpr uint32_t kReadAll = 0xffffffffu;

Read readDataset(DcmByteStream& stream, TransferSyntaxId xfer, const ConsoleCapture& console) {
    DcmDataset dataset;
    // Has to come before the read, which continues a transfer already begun.
    dataset.beginTransfer();
    Read read;
    read.result = dataset.read(stream, xfer, GroupLengthMode::NoChange, kReadAll);
    read.listing = listing(dataset);
    // The capture is set up by the caller before it opens the stream, so messages from the opening
    // count as well.
    read.messages = console.output();
    return read;
}

Read readFile(const Bytes& bytes, TransferSyntaxId xfer, DcmReadSelection* selection = nullptr) {
    // The order of these locals matters: they go in reverse, so the stream is closed before the
    // capture ends and the file is removed.
    TempFile file(bytes);
    ConsoleCapture console(ConsoleCapture::Joined);
    DcmFileByteStream stream(file.path().c_str(), true, true);
    // The selection stays the caller's, who can ask it afterwards what happened. Null means that
    // everything is read.
    stream.setSelection(selection);
    return readDataset(stream, xfer, console);
}

// A file stream that never has bytes at hand: every read goes the long way.
class LongWay final : public DcmByteStream {
public:
    // The closing sync takes over the state of the wrapped stream right after it is opened, so a
    // failed open shows here too.
    explicit LongWay(const std::string& path) : DcmByteStream(true, true), file_(path.c_str(), true, true) { sync(); }
    std::unique_ptr<DcmStreamReopener> newReopener() override { return file_.newReopener(); }
    void close() override { file_.close(); }
    // Callers look at the status and count held in this object, not at those of file_, so each
    // reading call goes through after(), which copies both.
    Condition checkAvailable(uint32_t n) override { return after(file_.checkAvailable(n)); }
    uint32_t available() override { return after(file_.available()); }
    bool bufferInUse() override { return file_.bufferInUse(); }
    void flush() override {}
    uint32_t tell() override { return after(file_.tell()); }
    // The wrapped call returns nothing, so the comma expression supplies a 0 for after() to take.
    void seek(uint32_t offset) override { after((file_.seek(offset), 0)); }
    bool endOfStream() override { return after(file_.endOfStream()); }
    void setPutbackMark() override { after((file_.setPutbackMark(), 0)); }
    void unsetPutbackMark() override { after((file_.unsetPutbackMark(), 0)); }
    bool putback(uint32_t n) override { return after(file_.putback(n)); }
    bool putback() override { return after(file_.putback()); }
    void readBytes(void* buffer, uint32_t n) override { after((file_.readBytes(buffer, n), 0)); }
    // The wrapper is for reading only, so a write just sets the error.
    void writeBytes(const void*, uint32_t) override { status_ = EC_WrongStreamMode; }
    uint32_t maxRemaining() override { return after(file_.maxRemaining()); }

private:
    void sync() {
        status_ = file_.status();
        lastCount_ = file_.lastCount();
    }
    template <class T>
    T after(T value) {
        // The argument was evaluated before this body runs, so the copied state is the one the
        // forwarded call left.
        sync();
        return value;
    }
    DcmFileByteStream file_;
};

// The counterpart of readFile, without a selection, as only complete reads are compared.
Read readLongWay(const Bytes& bytes, TransferSyntaxId xfer) {
    TempFile file(bytes);
    ConsoleCapture console(ConsoleCapture::Joined);
    LongWay stream(file.path());
    return readDataset(stream, xfer, console);
}

constexpr auto kExplicitLE = TransferSyntaxId::LittleEndianExplicit;

struct Case {
    const char* what;
    Bytes bytes;
    TransferSyntaxId xfer;
};

std::vector<Case> cases() {
    const std::string fixtures = std::string(TASKFIND_FIXTURES) + "/codec/";
    const Bytes name = element(0x0010, 0x0010, "PN", "Doe^John");
    const Bytes id = element(0x0010, 0x0020, "LO", "1001");
    // The item contains a sequence of its own, so a sequence built from it is nested two deep.
    const Bytes item = element(0x0008, 0x0060, "CS", "MR") + element(0x0040, 0x0001, "AE", "MR1 ") +
                       sequence(0x0040, 0x0008, {element(0x0008, 0x0100, "SH", "X1")}, false);
    // Values with zero bytes in them are given with a count, since a plain literal would end at
    // the first zero. Besides valid data the list has broken input, such as an element that
    // declares 40 bytes when the file has 4 left. Both ways must then agree on the failure as
    // well.
    return {
        {"pydicom explicit LE", fileBytes(fixtures + "worklist_explicit_le.dcm"), kExplicitLE},
        {"pydicom explicit BE", fileBytes(fixtures + "worklist_explicit_be.dcm"), TransferSyntaxId::BigEndianExplicit},
        {"pydicom undefined lengths", fileBytes(fixtures + "worklist_undefined_explicit_le.dcm"), kExplicitLE},
        {"pydicom implicit LE", fileBytes(fixtures + "worklist_implicit_le.dcm"), TransferSyntaxId::LittleEndianImplicit},
        {"every plain VR, and raw values among them",
         element(0x0008, 0x0016, "UI", std::string("1.2.3\0", 6)) + element(0x0008, 0x0020, "DA", "20011221") +
             element(0x0008, 0x0030, "TM", "1230") + element(0x0008, 0x0050, "SH", "ACC1") +
             element(0x0008, 0x1160, "IS", "12") + element(0x0009, 0x0010, "LO", "PRIVATE ") +
             element(0x0009, 0x1001, "OB", std::string("\x01\x02", 2)) + element(0x0010, 0x0010, "PN", "") +
             element(0x0010, 0x1010, "AS", "042Y") + element(0x0010, 0x1030, "DS", "72.5") +
             element(0x0018, 0x0050, "FD", std::string(8, '\x01')) + element(0x0018, 0x1060, "FL", "abcd") +
             element(0x0020, 0x0013, "SL", "wxyz") + element(0x0020, 0x4000, "LT", "long text ") +
             element(0x0028, 0x0010, "US", std::string("\x00\x02", 2)) +
             element(0x0028, 0x0100, "SS", std::string("\x10\x00", 2)) +
             element(0x0028, 0x9001, "UL", std::string("\x01\x00\x00\x00", 4)) +
             element(0x0032, 0x4000, "ST", "short text") + element(0x0040, 0x0244, "DT", "20011221120000") +
             element(0x0040, 0x2400, "UT", "unlimited ") + element(0x0040, 0xa043, "UN", "un") +
             element(0x0072, 0x0026, "AT", std::string("\x10\x00\x20\x00", 4)),
         kExplicitLE},
        {"an odd length", element(0x0010, 0x0010, "PN", "Doe") + id, kExplicitLE},
        {"VR names the long way warns of",
         [] {
             // An unknown VR takes a 4-byte length.
             Bytes out{0x10, 0x00, 0x10, 0x00, 'X', 'X', 0, 0};
             put32(out, 4);
             return out + Bytes{'D', 'o', 'e', '^'};
         }() + element(0x0010, 0x0020, "lo", "10") +
             element(0x0010, 0x0030, "DA", "19600315"),
         kExplicitLE},
        {"sequences of defined and undefined items, nested",
         name + sequence(0x0040, 0x0100, {item, item}, true) + sequence(0x0040, 0x0200, {item}, false) +
             element(0x0040, 0x1001, "SH", "RP01"),
         kExplicitLE},
        {"keys out of order", id + name + element(0x0008, 0x0050, "SH", "A1"), kExplicitLE},
        {"a key twice", name + id + id, kExplicitLE},
        {"an element past the end of its item",
         sequence(0x0040, 0x0100, {element(0x0008, 0x0060, "CS", "MR")}, false) +
             [] {
                 // An item of 10 bytes holding an element of 12.
                 Bytes out = element(0x0040, 0x0200, "SQ", "", 0xffffffff);
                 // The element inside has 8 bytes of header and 4 of value, two more than the item
                 // allows. Nothing follows it, neither for the item nor for the sequence.
                 put16(out, 0xfffe);
                 put16(out, 0xe000);
                 put32(out, 10);
                 return out + element(0x0008, 0x0060, "CS", "MRMR");
             }(),
         kExplicitLE},
        {"a value past the end of the file", name + element(0x0010, 0x0020, "LO", "1001", 40), kExplicitLE},
        {"raw values, pixel and overlay data among them",
         element(0x0009, 0x1001, "OB", "ob") + element(0x0009, 0x1002, "OW", "owow") +
             element(0x0009, 0x1003, "UN", "un") + element(0x6000, 0x3000, "OW", "ovrl") +
             element(0x7fe0, 0x0010, "OW", "pixel."),
         kExplicitLE},
        {"group lengths and empty values",
         element(0x0010, 0x0000, "UL", std::string("\x10\x00\x00\x00", 4)) + element(0x0010, 0x0010, "PN", "") + id,
         kExplicitLE},
    };
}

TEST(AtHand, FileReadsGiveTheTreeMessagesAndResultOfTheLongWay) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // A fixture that could not be read would give both ways the same empty input, and they
        // would agree without testing anything.
        ASSERT_FALSE(c.bytes.empty());
        // Each way gets its own file and its own capture, so the messages of one cannot turn up in
        // the other.
        const Read shortWay = readFile(c.bytes, c.xfer);
        const Read longWay = readLongWay(c.bytes, c.xfer);
        EXPECT_EQ(shortWay.listing, longWay.listing);
        EXPECT_EQ(shortWay.messages, longWay.messages);
        EXPECT_EQ(shortWay.result, longWay.result) << shortWay.result.text() << " / " << longWay.result.text();
    }
}

// Leaves out everything it is asked about, keeping the keys given.
class LeaveOut final : public DcmReadSelection {
public:
    explicit LeaveOut(std::vector<DcmTagId> kept = {}, bool ignoringMeta = false)
        : kept_(std::move(kept)), ignoringMeta_(ignoringMeta) {}
    bool ignoresMetaGroup() const override { return ignoringMeta_; }
    // Counts the decisions asked of decide, not the elements read. The difference shows whether an
    // earlier answer was used again.
    int asked = 0;

private:
    bool decide(DcmTagId key, uint32_t) const override {
        // The interface declares decide const, so the count goes around it. That is allowed
        // because the tests create their LeaveOut objects non-const.
        ++const_cast<LeaveOut*>(this)->asked;
        for (DcmTagId kept : kept_) {
            if (kept == key) return false;
        }
        // True means leave the element out. With no kept keys that is the answer for every key
        // asked about.
        return true;
    }
    std::vector<DcmTagId> kept_;
    bool ignoringMeta_;
};

TEST(ReadSelection, LeavesOutPlainElementsOfTheTwoUpperLevelsOnly) {
    const Bytes inner = sequence(0x0040, 0x0008, {element(0x0008, 0x0100, "SH", "X1")}, false);
    const Bytes bytes = element(0x0008, 0x0050, "SH", "A1") + element(0x0009, 0x1001, "OB", "ob") +
                        element(0x0010, 0x0010, "PN", "Doe^John") + element(0x0010, 0x0020, "LO", "1001") +
                        sequence(0x0040, 0x0100,
                                 {element(0x0008, 0x0060, "CS", "MR") + element(0x0040, 0x0001, "AE", "MR1 ") + inner},
                                 true) +
                        element(0x0040, 0x1001, "SH", "RP01") + element(0x7fe0, 0x0010, "OB", "px");
    // At the top level (0008,0050), (0009,1001), (0010,0010) and (0040,1001) go, and in the first
    // item (0040,0001). The (0008,0100) inside `inner` is not among the kept keys either, but lies
    // too deep to be left out.
    LeaveOut selection({DCM_PatientID, DCM_Modality});
    const Read read = readFile(bytes, kExplicitLE, &selection);
    EXPECT_TRUE(read.result.good()) << read.result.text();
    // Sequences and pixel data stay, so does what the selection keeps, and
    // so does everything two sequences down.
    EXPECT_EQ(read.listing,
              "(0010,0020) LO 4 1001\n"
              "(0040,0100) SQ - -\n"
              "(0040,0100)/0/(0008,0060) CS 2 MR\n"
              "(0040,0100)/0/(0040,0008) SQ - -\n"
              "(0040,0100)/0/(0040,0008)/0/(0008,0100) SH 2 X1\n"
              "(7fe0,0010) OB 2 px\n");
    EXPECT_FALSE(selection.unsure());
    // Each key is decided once, however often a file holds it.
    const int asked = selection.asked;
    // The reset prepares the selection for another file but keeps its decisions, so the second
    // read of the same bytes must not raise the count.
    selection.reset();
    EXPECT_TRUE(readFile(bytes, kExplicitLE, &selection).result.good());
    EXPECT_EQ(selection.asked, asked);
}

TEST(ReadSelection, KeepsOfAnIgnoredMetaGroupOnlyTheTransferSyntax) {
    const Bytes bytes = fileBytes(std::string(TASKFIND_FIXTURES) + "/files/meta_explicit_le.dcm");
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored);
        TempFile file(bytes);
        // No keys are kept in either pass, so a meta element that appears in the tree is there by
        // the rule for the group and not by a kept key.
        LeaveOut selection({}, ignored);
        DcmFileByteStream stream(file.path().c_str(), true, true);
        stream.setSelection(&selection);
        DcmFileFormat format;
        format.beginTransfer();
        // The transfer syntax is not given, so it has to come from the file. That is why
        // (0002,0010) may not be left out even when the rest of the group is ignored.
        ASSERT_TRUE(format.read(stream, TransferSyntaxId::Unknown, GroupLengthMode::NoChange, kReadAll).good());
        std::string keys;
        // Null asks for the first child, and each child then leads to the next until null comes
        // back.
        for (DcmObject* child = format.metaInfo()->nextChild(nullptr); child;
             child = format.metaInfo()->nextChild(child)) {
            keys += child->tag().toString();
        }
        if (ignored) {
            // The group length is read the long way.
            EXPECT_EQ(keys, "(0002,0000)(0002,0010)");
        } else {
            EXPECT_NE(keys.find("(0002,0002)"), std::string::npos) << keys;
        }
        // The data set must be decoded the same way in both passes, whatever was dropped from the
        // meta group.
        EXPECT_EQ(format.dataset()->originalXfer(), kExplicitLE);
    }
}

// A key at or below a left-out one might repeat it, which a complete read
// refuses: the selection says it is unsure.
TEST(ReadSelection, AKeyAtOrBelowALeftOutOneMakesItUnsure) {
    const Bytes name = element(0x0010, 0x0010, "PN", "Doe^John");
    const Bytes id = element(0x0010, 0x0020, "LO", "1001");
    const Bytes sex = element(0x0010, 0x0040, "CS", "M ");
    const Bytes steps = sequence(0x0010, 0x0030, {element(0x0008, 0x0060, "CS", "MR")}, false);
    // Only (0010,0020) is kept, so name and sex are left out. In the second case (0010,0010)
    // returns after it was left out. In the third and fourth, (0010,0020) and the sequence
    // (0010,0030) come after the left-out (0010,0040). In the last, name lies below id, but id was
    // kept, and the left-out keys themselves rise from 0010 to 0040.
    const struct {
        const char* what;
        Bytes bytes;
        bool unsure;
    } kCases[] = {
        {"in order", name + id + sex, false},
        {"a left-out key twice", name + id + name, true},
        {"a kept key below a left-out one", sex + id, true},
        {"a sequence below a left-out key", sex + steps, true},
        {"a left-out key below a kept one", id + name + sex, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        LeaveOut selection({DCM_PatientID});
        const Read read = readFile(c.bytes, kExplicitLE, &selection);
        EXPECT_EQ(selection.unsure(), c.unsure);
    }
}

// A FIFO or a directory that took the place of a file the listing showed
// is no file to read, and the open does not wait for a writer.
TEST(AtHand, AListedFileReplacedByANonFileIsNotRegular) {
    char pattern[] = "/tmp/taskfind-listed-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    // Nothing ever opens this FIFO for writing, so an open that waits for a writer would hang the
    // test here and not fail it.
    ASSERT_EQ(mkfifo((base + "/fifo.wl").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((base + "/dir.wl").c_str(), 0700), 0);
    {
        // The temporary stream is closed at the end of the statement, so the five bytes are in the
        // file before its size is asked for.
        std::ofstream(base + "/file.wl") << "bytes";
    }
    DirectoryHandle directory;
    std::string errorText;
    ASSERT_TRUE(directory.open(base, errorText)) << errorText;
    for (const char* name : {"fifo.wl", "dir.wl", "file.wl"}) {
        SCOPED_TRACE(name);
        // The stream gets the open directory and the name within it, along with the full path.
        DcmFileByteStream stream(directory, name, base + "/" + name, true, true);
        const bool file = std::string(name) == "file.wl";
        // The reason is checked as well as the status, since a missing file would also give a bad
        // status.
        EXPECT_EQ(stream.openFailure(), file ? OpenFailure::None : OpenFailure::NotRegular);
        EXPECT_EQ(stream.status().good(), file);
        if (file) {
            EXPECT_EQ(stream.fileSize(), 5u);
        }
    }
    // std::remove also takes an empty directory, so dir.wl goes with the files and rmdir then
    // finds the base empty.
    for (const char* name : {"fifo.wl", "dir.wl", "file.wl"}) std::remove((base + "/" + name).c_str());
    rmdir(base.c_str());
}

}  // namespace

// Decoding and encoding from and to memory: a typical worklist dataset
// (about 40 elements with one sequence, ~1.5 KB) and one 64 MB OB value.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "data/codec/buffer_stream.h"
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/tree/sequence.h"
#include "bench_check.h"

namespace {

// Times reading and writing of datasets purely in memory, in one transfer syntax shared by both
// directions so that encoded bytes can be decoded again. The decode benchmarks prepare their bytes
// once and fill a fresh dataset per iteration, while the encode benchmarks prepare one dataset and
// write it repeatedly into the same buffer. Each read or write needs its own stream and a
// preceding beginTransfer on the dataset. Preparation stays outside the timed loops, and
// throughput is computed from encoded bytes or from the bulk value's size.
constexpr TransferSyntaxId kXfer = TransferSyntaxId::LittleEndianExplicit;

// Creates an element for the tag, gives it its text and hands it to the item. After a successful
// insert the item owns the element, so the pointer is not deleted here; a failing step aborts the
// program, which is why no path cleans up.
void add(DcmItem& item, uint16_t group, uint16_t element, const char* text) {
    DcmElement* created = nullptr;
    mustSucceed(newElementForTag(created, DcmTag(DcmTagId(group, element)), 0), "new element");
    mustSucceed(created->putString(text), "putString");
    mustSucceed(item.insert(created), "insert");
}

// Builds 32 plain elements and one sequence whose single item holds 10 more, 43 in all. Changing a
// text or a row changes the encoded size, and with it the figures of both worklist benchmarks.
std::unique_ptr<DcmDataset> worklistDataset() {
    auto dataset = std::make_unique<DcmDataset>();
    const struct {
        uint16_t group, element;
        const char* text;
    } top[] = {
        {0x0008, 0x0005, "ISO_IR 100"}, {0x0008, 0x0016, "1.2.840.10008.5.1.4.31"},
        {0x0008, 0x0018, "1.2.826.0.1.3680043.8.498.12345678901234567890"}, {0x0008, 0x0020, "20260105"},
        {0x0008, 0x0030, "083000"}, {0x0008, 0x0050, "ACC00042"}, {0x0008, 0x0060, "MR"},
        {0x0008, 0x0080, "GENERAL HOSPITAL OF THE NORTHERN DISTRICT, RADIOLOGY DEPARTMENT"}, {0x0008, 0x0090, "JONES^MARK^^DR"},
        {0x0008, 0x1030, "MRI BRAIN WITHOUT CONTRAST, FOLLOW-UP OF KNOWN LESION, PROTOCOL B"}, {0x0010, 0x0010, "DOE^JOHN"}, {0x0010, 0x0020, "PID-0001"},
        {0x0010, 0x0021, "HOSPITAL"}, {0x0010, 0x0030, "19700101"}, {0x0010, 0x0040, "M"},
        {0x0010, 0x1000, "OTHER-ID"}, {0x0010, 0x1010, "056Y"}, {0x0010, 0x1020, "1.80"},
        {0x0010, 0x1030, "81.5"}, {0x0010, 0x2000, "NONE"}, {0x0010, 0x2110, "IODINE CONTRAST MEDIA, LATEX, PENICILLIN"},
        {0x0010, 0x21c0, "4"}, {0x0010, 0x4000, "PATIENT COMMENTS FOR THE WORKLIST ENTRY: CLAUSTROPHOBIC, NEEDS SEDATION BEFORE THE SCAN, PLEASE CALL WARD 3 AT LEAST ONE HOUR IN ADVANCE"},
        {0x0020, 0x000d, "1.2.826.0.1.3680043.8.498.12345678901234567890123456789012345678"}, {0x0032, 0x1032, "SMITH^ANNA"},
        {0x0032, 0x1060, "MRI BRAIN"}, {0x0038, 0x0010, "ADM-778"}, {0x0038, 0x0300, "WARD 3"},
        {0x0040, 0x1001, "RP77"}, {0x0040, 0x1003, "HIGH"},
        {0x0040, 0x1400, "REQUESTED PROCEDURE COMMENTS: COMPARE WITH THE STUDY OF LAST MARCH, REPORT TO THE "
                         "REFERRING PHYSICIAN BY PHONE, PRIOR IMAGES AVAILABLE ON REQUEST FROM THE ARCHIVE"},
        {0x0040, 0x2400, "IMAGING SERVICE REQUEST COMMENTS: INSURANCE APPROVAL RECEIVED, PATIENT INFORMED, "
                         "CONSENT FORM SIGNED AND SCANNED INTO THE HOSPITAL INFORMATION SYSTEM"},
    };
    for (const auto& e : top) add(*dataset, e.group, e.element, e.text);
    // The nested part is built from raw pointers: the item is filled, then append passes it to the
    // sequence, and insert passes the sequence to the dataset. From then on the returned dataset
    // owns the whole tree.
    auto* sequence = new DcmSequenceOfItems(DcmTag(DcmTagId(0x0040, 0x0100)), 0);
    auto* step = new DcmItem();
    const struct {
        uint16_t group, element;
        const char* text;
    } inner[] = {
        {0x0008, 0x0060, "MR"}, {0x0040, 0x0001, "STATION1"}, {0x0040, 0x0002, "20260105"},
        {0x0040, 0x0003, "083000"}, {0x0040, 0x0006, "SMITH^ANNA"}, {0x0040, 0x0007, "HEAD WITHOUT CONTRAST, AXIAL T1, AXIAL T2, CORONAL FLAIR, DIFFUSION"},
        {0x0040, 0x0009, "SPS0830"}, {0x0040, 0x0010, "MR1"}, {0x0040, 0x0011, "BUILDING A, FLOOR 2, ROOM 214"},
        {0x0040, 0x0400, "SCHEDULED STEP COMMENTS: PATIENT TRANSPORT BY WHEELCHAIR FROM WARD 3"},
    };
    for (const auto& e : inner) add(*step, e.group, e.element, e.text);
    mustSucceed(sequence->append(step), "append");
    mustSucceed(dataset->insert(sequence), "insert");
    return dataset;
}

// Encodes the dataset through the caller's buffer and returns a copy of exactly the bytes written,
// so the result stays valid when the buffer is reused or freed. The buffer must hold the complete
// encoding, as there is one write and no loop to drain a full stream.
std::vector<uint8_t> encodeAll(DcmDataset& dataset, std::vector<uint8_t>& buffer) {
    DcmBufferByteStream stream(buffer.data(), uint32_t(buffer.size()), false);
    dataset.beginTransfer();
    mustSucceed(dataset.write(stream, kXfer, LengthEncoding::ExplicitLength), "write");
    void* data = nullptr;
    uint32_t length = 0;
    stream.takeBuffer(data, length);
    // Only the length reported by the stream is copied: for the worklist that is a small part of
    // the 65536-byte buffer.
    return std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
}

// Parses a complete encoding into the given dataset, which callers pass in empty, and reports
// failure as false instead of aborting, so that a timed loop can mark its run as failed.
bool decodeAll(const std::vector<uint8_t>& bytes, DcmDataset& dataset) {
    DcmBufferByteStream stream(true);
    stream.setBuffer(bytes.data(), uint32_t(bytes.size()));
    // All input is already in the buffer, so the stream is told that nothing follows; otherwise
    // the reader could not tell the end of the dataset from a pause in the input.
    stream.setEndOfStream();
    dataset.beginTransfer();
    return dataset.read(stream, kXfer, GroupLengthMode::NoChange, 4096).good();
}

void BM_DecodeWorklist(benchmark::State& state) {
    std::vector<uint8_t> buffer(65536);
    auto source = worklistDataset();
    const std::vector<uint8_t> bytes = encodeAll(*source, buffer);
    for (auto _ : state) {
        // A new dataset per iteration keeps elements of the previous decode out of the next one;
        // its construction and destruction are therefore part of the measured time.
        DcmDataset dataset;
        if (!decodeAll(bytes, dataset)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(dataset.elementCount());
    }
    state.counters["bytes"] = double(bytes.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_DecodeWorklist);

void BM_EncodeWorklist(benchmark::State& state) {
    std::vector<uint8_t> buffer(65536);
    auto dataset = worklistDataset();
    size_t size = 0;
    for (auto _ : state) {
        DcmBufferByteStream stream(buffer.data(), uint32_t(buffer.size()), false);
        // The same dataset is written in every iteration, so its transfer state has to be
        // restarted each time, just as the new stream starts again at the front of the buffer.
        dataset->beginTransfer();
        if (dataset->write(stream, kXfer, LengthEncoding::ExplicitLength).bad()) state.SkipWithError("encode failed");
        void* data = nullptr;
        uint32_t length = 0;
        stream.takeBuffer(data, length);
        size = length;
        benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_EncodeWorklist);

constexpr uint32_t kBulk = 64u << 20;

// Lays out one explicit-VR little-endian element by hand: tag (0009,1010), VR OB, two reserved
// bytes, a 32-bit length and the value, 12 header bytes in total.
std::vector<uint8_t> bulkBytes() {
    std::vector<uint8_t> bytes = {0x09, 0x00, 0x10, 0x10, 'O', 'B', 0, 0};
    const uint32_t length = kBulk;
    // Appends the length lowest byte first: 64 MB is 0x04000000, which gives 00 00 00 04.
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(length >> (8 * i)));
    bytes.resize(bytes.size() + kBulk, 0x5a);
    return bytes;
}

void BM_DecodeBulkValue(benchmark::State& state) {
    const std::vector<uint8_t> bytes = bulkBytes();
    for (auto _ : state) {
        DcmDataset dataset;
        if (!decodeAll(bytes, dataset)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(dataset.elementAt(0)->rawValue());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulk));
}
BENCHMARK(BM_DecodeBulkValue)->Unit(benchmark::kMillisecond);

void BM_EncodeBulkValue(benchmark::State& state) {
    const std::vector<uint8_t> bytes = bulkBytes();
    DcmDataset dataset;
    decodeAll(bytes, dataset);
    // Encoding the single decoded element needs its 12-byte header and the value again, so a
    // buffer as large as the input is enough.
    std::vector<uint8_t> buffer(bytes.size());
    for (auto _ : state) {
        DcmBufferByteStream stream(buffer.data(), uint32_t(buffer.size()), false);
        dataset.beginTransfer();
        if (dataset.write(stream, kXfer, LengthEncoding::ExplicitLength).bad()) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulk));
}
BENCHMARK(BM_EncodeBulkValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

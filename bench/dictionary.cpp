// Dictionary lookups of tags common in worklist traffic, a range lookup, the
// locked lookup other code makes, and building the whole dictionary.
#include <benchmark/benchmark.h>

#include "data/dictionary/dictionary.h"
#include "data/dictionary/tag.h"

namespace {

const DcmTagId kCommonTags[] = {
    {0x0008, 0x0005}, {0x0008, 0x0050}, {0x0008, 0x0060}, {0x0010, 0x0010}, {0x0010, 0x0020},
    {0x0010, 0x0030}, {0x0010, 0x0040}, {0x0020, 0x000d}, {0x0032, 0x1060}, {0x0040, 0x0001},
    {0x0040, 0x0002}, {0x0040, 0x0003}, {0x0040, 0x0100}, {0x0040, 0x1001}, {0x0000, 0x0100},
    {0x0000, 0x0800}, {0x0002, 0x0010}, {0x7fe0, 0x0010}, {0xfffe, 0xe000}, {0xfffe, 0xe0dd},
};
// Taken from the array, so a tag added above joins the rotation with no other change; the table
// now gives 20.
constexpr size_t kCommonCount = sizeof(kCommonTags) / sizeof(kCommonTags[0]);

// Built by the first call and then shared. The lookup benchmarks call it ahead of their timing
// loop, which keeps the cost of building out of their figures.
const DcmDataDictionary& dictionary() {
    static const DcmDataDictionary instance(true, false);
    return instance;
}

void BM_LookupCommonTag(benchmark::State& state) {
    const DcmDataDictionary& dict = dictionary();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dict.lookup(kCommonTags[i]));
        // Wraps by comparison, 19 back to 0, which spares the timed loop a division.
        if (++i == kCommonCount) i = 0;
    }
}
BENCHMARK(BM_LookupCommonTag);

void BM_LookupRange(benchmark::State& state) {
    const DcmDataDictionary& dict = dictionary();
    const DcmTagId keys[] = {{0x6002, 0x3000}, {0x0011, 0x0000}, {0x0029, 0x0010}};
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dict.lookup(keys[i]));
        // The literal must equal the number of keys: a larger one would read past the array.
        if (++i == 3) i = 0;
    }
}
BENCHMARK(BM_LookupRange);

void BM_LookupInGlobalDictionary(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dataDictionary.get().lookup(kCommonTags[i]));
        if (++i == kCommonCount) i = 0;
    }
}
// Runs with 1, 2, 4 and 8 threads, each with its own index, so they share only the dictionary.
BENCHMARK(BM_LookupInGlobalDictionary)->ThreadRange(1, 8);

void BM_TagFromKey(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        DcmTag tag(kCommonTags[i]);
        benchmark::DoNotOptimize(tag.evr());
        if (++i == kCommonCount) i = 0;
    }
}
BENCHMARK(BM_TagFromKey);

void BM_BuildBuiltinDictionary(benchmark::State& state) {
    for (auto _ : state) {
        // Constructed and destroyed inside the loop, so the time per iteration includes freeing
        // the entries.
        DcmDataDictionary dict(true, false);
        benchmark::DoNotOptimize(dict.numberOfEntries());
    }
    state.SetLabel(std::to_string(dcmBuiltinDictionaryCount) + " rows");
}
BENCHMARK(BM_BuildBuiltinDictionary)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Nodes decoded into an arena: placement, destruction and reuse.
#include "data/tree/object_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "data/tree/dataset.h"
#include "data/dictionary/tag_keys.h"
#include "data/values/string_vrs.h"

namespace {

// A value longer than the element's inline storage, so the element owns a
// heap block that its destructor must free (the leak checker notices).
const std::string kLongText(100, 'A');

TEST(ObjectArena, NodesCreatedInAScopeLiveInTheArenaAndStillRunTheirDestructors) {
    DcmObjectArena arena;
    DcmDataset* dataset = nullptr;
    {
        DcmArenaScope scope(arena);
        EXPECT_EQ(DcmArenaScope::current(), &arena);
        dataset = new DcmDataset();
        auto* element = new DcmValueLO(DcmTag(DCM_PatientID), 0);
        ASSERT_TRUE(element->putString(kLongText).good());
        ASSERT_TRUE(dataset->insert(element, true).good());
    }
    EXPECT_EQ(DcmArenaScope::current(), nullptr);
    EXPECT_TRUE(arena.contains(dataset));
    EXPECT_GE(arena.used(), sizeof(DcmDataset) + sizeof(DcmValueLO) + kLongText.size());
    char* value = nullptr;
    ASSERT_TRUE(dataset->elementAt(0)->getCString(value).good());
    EXPECT_EQ(std::string(value), kLongText);
    EXPECT_TRUE(arena.contains(value)) << "a node's value buffer comes from its arena";
    // A value set later, outside the scope, still goes to the node's arena.
    ASSERT_TRUE(dataset->elementAt(0)->putString(kLongText + "B").good());
    ASSERT_TRUE(dataset->elementAt(0)->getCString(value).good());
    EXPECT_TRUE(arena.contains(value));
    delete dataset;  // destructors run; the memory stays with the arena
}

TEST(ObjectArena, ANodeOnTheStackInsideAScopeKeepsItsValueOnTheHeap) {
    DcmObjectArena arena;
    DcmArenaScope scope(arena);
    DcmValueLO local(DcmTag(DCM_PatientID), 0);
    ASSERT_TRUE(local.putString(kLongText).good());
    char* value = nullptr;
    ASSERT_TRUE(local.getCString(value).good());
    EXPECT_FALSE(arena.contains(value));
    EXPECT_FALSE(arena.contains(&local));
}

TEST(ObjectArena, NodesOutsideAScopeAndInNestedScopesGoWhereTheInnermostScopeSays) {
    DcmObjectArena outer;
    DcmObjectArena inner;
    std::unique_ptr<DcmDataset> onHeap;
    {
        DcmArenaScope outerScope(outer);
        {
            DcmArenaScope innerScope(inner);
            delete new DcmDataset();
        }
        EXPECT_EQ(DcmArenaScope::current(), &outer);
    }
    onHeap = std::make_unique<DcmDataset>();
    EXPECT_EQ(outer.used(), 0u);
    EXPECT_GE(inner.used(), sizeof(DcmDataset));
    // Heap nodes are freed one by one, as before.
    onHeap.reset();
    auto* nothrow = new (std::nothrow) DcmValueLO(DcmTag(DCM_PatientID), 0);
    ASSERT_NE(nothrow, nullptr);
    delete nothrow;
}

TEST(ObjectArena, ResetKeepsTheLargestBlockAndLargeRequestsGetTheirOwnBlock) {
    DcmObjectArena arena(256);
    EXPECT_EQ(arena.capacity(), 0u);
    void* first = arena.allocate(200);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 8, 0u);
    ASSERT_NE(arena.allocate(200), nullptr);  // second block, 512 bytes
    ASSERT_NE(arena.allocate(100000), nullptr);  // bigger than any doubling
    EXPECT_EQ(arena.allocate(SIZE_MAX - 4), nullptr) << "a size that cannot be rounded up";
    EXPECT_GE(arena.capacity(), 256u + 512u + 100000u);
    arena.reset();
    EXPECT_EQ(arena.used(), 0u);
    EXPECT_EQ(arena.capacity(), 100000u);
    // The kept block serves the next tree.
    ASSERT_NE(arena.allocate(50000), nullptr);
    EXPECT_EQ(arena.capacity(), 100000u);
    EXPECT_EQ(arena.used(), 50000u);
}

}  // namespace

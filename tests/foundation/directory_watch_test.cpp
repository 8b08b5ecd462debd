/*
 * Checks that a directory watch reports by name what changed since the last drain, and that it
 * ends when its directory disappears. Each test changes a temporary directory, then calls drain()
 * with a new Changes object and searches its events. Two helpers split the question: has() accepts
 * any event for a name, while cameOrWent() wants one marked as altering the listing, which
 * separates rewritten content from entries that appear or vanish.
 */
#include "foundation/directory_watch.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

bool has(const DirectoryWatch::Changes& changes, const std::string& name) {
    return std::any_of(changes.events.begin(), changes.events.end(),
                       [&](const DirectoryWatch::Event& event) { return event.name == name; });
}

bool cameOrWent(const DirectoryWatch::Changes& changes, const std::string& name) {
    return std::any_of(changes.events.begin(), changes.events.end(),
                       [&](const DirectoryWatch::Event& event) { return event.name == name && event.cameOrWent; });
}

TEST(DirectoryWatch, NamesWhatChangedAndWhetherTheListingDid) {
    TempDir dir;
    dir.file("kept.wl", "a");
    dir.file("changed.wl", "a");
    DirectoryWatch watch;
    std::string errorText;
    ASSERT_TRUE(watch.open(dir.path(), errorText)) << errorText;

    // Both files were made before the watch was opened, so they bring no events; a drain with
    // nothing to report still succeeds.
    DirectoryWatch::Changes quiet;
    ASSERT_TRUE(watch.drain(quiet, errorText)) << errorText;
    EXPECT_TRUE(quiet.events.empty());

    // Rewritten in place: content only.
    dir.file("changed.wl", "bb");
    DirectoryWatch::Changes content;
    ASSERT_TRUE(watch.drain(content, errorText)) << errorText;
    EXPECT_TRUE(has(content, "changed.wl"));
    EXPECT_FALSE(has(content, "kept.wl"));
    // The name was there before and after the rewrite, so a listing read earlier still holds.
    EXPECT_FALSE(cameOrWent(content, "changed.wl"));

    // A writer's temporary file renamed into place, and a removal.
    dir.file(".wl-writing-1", "new");
    // To the listing, a rename into place is an arrival under the new name, although the content
    // was written under another.
    ASSERT_EQ(::rename((dir.path() + "/.wl-writing-1").c_str(), (dir.path() + "/new.wl").c_str()), 0);
    ASSERT_EQ(::unlink((dir.path() + "/kept.wl").c_str()), 0);
    DirectoryWatch::Changes entries;
    ASSERT_TRUE(watch.drain(entries, errorText)) << errorText;
    EXPECT_TRUE(has(entries, "new.wl"));
    EXPECT_TRUE(cameOrWent(entries, "kept.wl"));
    EXPECT_TRUE(cameOrWent(entries, "new.wl"));

    // Attributes alone count too (a touch, a chmod).
    ASSERT_EQ(::chmod((dir.path() + "/new.wl").c_str(), 0600), 0);
    DirectoryWatch::Changes attributes;
    ASSERT_TRUE(watch.drain(attributes, errorText)) << errorText;
    EXPECT_TRUE(has(attributes, "new.wl"));
}

TEST(DirectoryWatch, ARemovedDirectoryEndsTheWatch) {
    TempDir dir;
    const std::string inner = dir.path() + "/WL";
    std::filesystem::create_directory(inner);
    DirectoryWatch watch;
    std::string errorText;
    ASSERT_TRUE(watch.open(inner, errorText)) << errorText;
    std::filesystem::remove_all(inner);
    DirectoryWatch::Changes changes;
    // Losing the directory makes the drain fail with a text, and the watch closes itself without a
    // call from its owner.
    EXPECT_FALSE(watch.drain(changes, errorText));
    EXPECT_FALSE(errorText.empty());
    EXPECT_FALSE(watch.isOpen());
}

TEST(DirectoryWatch, RefusesWhatIsNoDirectory) {
    TempDir dir;
    DirectoryWatch watch;
    std::string errorText;
    // The first path is a regular file and the second does not exist; neither attempt may leave
    // the watch open.
    EXPECT_FALSE(watch.open(dir.file("plain"), errorText));
    EXPECT_FALSE(watch.open(dir.path() + "/missing", errorText));
    EXPECT_FALSE(watch.isOpen());
}

}  // namespace

// DirectoryWatch: the kernel's word on what changed among the entries of one
// directory (inotify), so that a kept copy of the directory learns of
// changes without asking every entry.
//
// The kernel queues an event in the course of the system call that makes
// the change (the create, rename, unlink, write or close), before that call
// returns. A writer's changes are therefore queued before it releases a lock
// it made them under, and a reader that takes the lock afterwards and then
// drains the watch sees every one of them.
//
// What is watched: entries created, deleted or moved in or out, files
// written (modified, and closed after writing) and attributes changed.
// Not seen: changes made through a hard link in another directory, and
// changes on file systems whose kernel does not see them happen (network
// file systems, some overlays); open() refuses those, so callers fall back
// to asking each entry.
//
// Ownership: the watch owns its inotify descriptor and closes it. One
// thread at a time.
#pragma once

#include <string>
#include <vector>

class DirectoryWatch {
public:
    DirectoryWatch() = default;
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // Starts watching the directory; false with the reason when the
    // kernel offers no watch (no inotify, the watch limit reached, a file
    // system it cannot watch, not a directory).
    bool open(const std::string& directory, std::string& errorText);
    bool isOpen() const { return descriptor_ >= 0; }
    void close();

    // What the queued events say, read without waiting: the entries
    // written, changed in their attributes, created, deleted or moved, in
    // order (a name may repeat).
    struct Event {
        std::string name;
        bool cameOrWent = false;  // created, deleted or moved: the listing changed
    };
    struct Changes {
        std::vector<Event> events;
    };
    // Appends every queued event to `changes`. False when the events can
    // no longer be trusted: the queue overflowed, the directory itself was
    // removed or moved (the watch is gone), or a read failed; errorText
    // then says which, and the watch is closed (open it again after a full
    // check).
    bool drain(Changes& changes, std::string& errorText);

private:
    int descriptor_ = -1;
};

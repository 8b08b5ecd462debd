/*
 * Turns the byte stream of inotify into a list of changed names. open() first asks for the type of
 * the file system, then makes a non-blocking descriptor with a single watch; drain() reads it
 * until the queue is empty. The descriptor is the only state: -1 means not watching, and every
 * failure in drain() ends there, so the caller must call open() again.
 */
#include "foundation/directory_watch.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/platform_file.h"

namespace {

constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kContentEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// open() does not ask for IN_IGNORED and IN_UNMOUNT: the kernel sends them by itself when a watch
// ends or its file system is unmounted.
constexpr uint32_t kLostEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// File systems whose changes may come from elsewhere than this kernel.
bool isUnwatchable(long type) {
    switch (static_cast<unsigned long>(type)) {
        case 0x6969:      // NFS
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x517B:      // SMB
        case 0x65735546:  // FUSE
        case 0x794C7630:  // overlay
        case 0x01021997:  // 9p
        case 0x47504653:  // GPFS
        case 0x00C36400:  // Ceph
            return true;
        default:
            return false;
    }
}

}  // namespace

DirectoryWatch::~DirectoryWatch() { close(); }

void DirectoryWatch::close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

bool DirectoryWatch::open(const std::string& directory, std::string& errorText) {
    // A watch already open is dropped first, so a failed open() leaves none.
    close();
    struct statfs fileSystem;
    if (statfs(directory.c_str(), &fileSystem) != 0) {
        errorText = systemErrorText(errno);
        return false;
    }
    if (isUnwatchable(fileSystem.f_type)) {
        errorText = "its file system does not report changes made elsewhere";
        return false;
    }
    const int descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor < 0) {
        errorText = systemErrorText(errno);
        return false;
    }
    // IN_ONLYDIR makes the call fail for a path that is no directory. The watch number is not
    // kept, since the descriptor carries just this one.
    if (inotify_add_watch(descriptor, directory.c_str(), kEntryEvents | kContentEvents | IN_DELETE_SELF |
                                                             IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        errorText = systemErrorText(errno);
        ::close(descriptor);
        return false;
    }
    descriptor_ = descriptor;
    return true;
}

bool DirectoryWatch::drain(Changes& changes, std::string& errorText) {
    if (descriptor_ < 0) {
        errorText = "not watching";
        return false;
    }
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(descriptor_, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // An empty queue is the normal end of the loop.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            errorText = systemErrorText(errno);
            close();
            return false;
        }
        // The kernel hands out whole events; each is checked against what
        // was read all the same.
        size_t at = 0;
        while (at + sizeof(inotify_event) <= size_t(got)) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            // len counts the null bytes that pad the name: with a 16-byte header and len 16,
            // "a.txt" makes whole 32, and strnlen below cuts the name to its 5 characters.
            const size_t whole = sizeof(inotify_event) + event.len;
            if (at + whole > size_t(got)) break;
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                errorText = "more changes than the kernel queued";
                close();
                return false;
            }
            if ((event.mask & kLostEvents) != 0) {
                errorText = "the directory itself was removed or moved";
                close();
                return false;
            }
            // An event without a name is about the directory itself, such as a change of its
            // attributes, and adds nothing.
            if (event.len > 0) {
                const char* name = buffer + at + sizeof(inotify_event);
                changes.events.push_back(
                    DirectoryWatch::Event{std::string(name, strnlen(name, event.len)), (event.mask & kEntryEvents) != 0});
            }
            at += whole;
        }
    }
}

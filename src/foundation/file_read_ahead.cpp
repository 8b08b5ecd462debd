#include "foundation/file_read_ahead.h"

#include <errno.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace {

// A sleeping side is woken only once this many files are ready for it, so
// that a scan faster than the kernel does not pay a wake-up per file.
constexpr size_t kBatch = 24;

[[maybe_unused]] int closeRange(unsigned first, unsigned last, unsigned flags) {
    return int(::syscall(SYS_close_range, first, last, flags));
}

// Gives the calling thread a descriptor table of its own holding only the
// standard streams and `keep`; false (nothing changed) when refused.
// ThreadSanitizer knows one table per process: the same number opened and
// closed in two tables looks raced to it, so its builds read through the
// process's table and check the ring's synchronisation alone.
bool takeOwnTable(int keep) {
#if defined(__SANITIZE_THREAD__)
    (void)keep;
    return false;
#else
    if (keep < 3) return false;
    const unsigned kept = unsigned(keep);
    if (kept > 3) {
        if (closeRange(3, kept - 1, CLOSE_RANGE_UNSHARE) != 0) return false;
        // The table is ours now: what is left above `keep` closes only here.
        (void)closeRange(kept + 1, ~0u, 0);
        return true;
    }
    return closeRange(kept + 1, ~0u, CLOSE_RANGE_UNSHARE) == 0;
#endif
}

}  // namespace

FileReadAhead::FileReadAhead(const DirectoryHandle& directory, std::vector<const std::string*> names)
    : directory_(directory), names_(std::move(names)), buffer_(new uint8_t[kSlots * kMaxFileBytes]) {
    if (names_.empty() || !directory_.isOpen()) return;
    try {
        reader_ = std::thread([this] { read(); });
    } catch (const std::system_error&) {
        // No thread: every file is read by the caller.
    }
}

FileReadAhead::~FileReadAhead() {
    if (!reader_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
    }
    emptied_.notify_one();
    reader_.join();
}

bool FileReadAhead::ownTable() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return ownTable_;
}

void FileReadAhead::read() {
    const bool own = takeOwnTable(directory_.descriptor());
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ownTable_ = own;
    }
    for (size_t n = 0; n < names_.size(); ++n) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (n - consumed_ >= kSlots) {
                wantedConsumed_ = n - kSlots + std::min(kBatch, kSlots);
                readerWaits_ = true;
                emptied_.wait(lock, [&] { return stop_ || consumed_ >= wantedConsumed_; });
                readerWaits_ = false;
            }
            if (stop_) return;
        }
        int32_t size = -1;
        const int fd = directory_.openListedFileForReading(names_[n]->c_str());
        if (fd >= 0) {
            ssize_t count;
            do {
                count = ::pread(fd, slot(n), kMaxFileBytes, 0);
            } while (count < 0 && errno == EINTR);
            // A short read of a regular file is all of it; a full one may
            // not be, and a failed one (a FIFO or a directory in the file's
            // place) is the caller's to tell.
            if (count >= 0 && uint32_t(count) < kMaxFileBytes) size = int32_t(count);
            ::close(fd);
        }
        sizes_[n % kSlots] = size;
        bool wake;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            produced_ = n + 1;
            wake = callerWaits_ && produced_ >= wantedProduced_;
        }
        if (wake) filled_.notify_one();
    }
}

bool FileReadAhead::next(const uint8_t*& data, uint32_t& size) {
    if (next_ >= names_.size()) return false;
    const size_t n = next_++;
    if (!reader_.joinable()) return false;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (lent_) {
            consumed_ = n;
            wake = readerWaits_ && consumed_ >= wantedConsumed_;
        }
        if (produced_ <= n) {
            wantedProduced_ = std::min(n + kBatch, names_.size());
            callerWaits_ = true;
            if (wake) {
                // The reader may be asleep on a full ring: let it go first.
                lock.unlock();
                emptied_.notify_one();
                wake = false;
                lock.lock();
            }
            filled_.wait(lock, [&] { return produced_ >= wantedProduced_; });
            callerWaits_ = false;
        }
    }
    if (wake) emptied_.notify_one();
    lent_ = true;
    const int32_t read = sizes_[n % kSlots];
    if (read < 0) return false;
    data = slot(n);
    size = uint32_t(read);
    return true;
}

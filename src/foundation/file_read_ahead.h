// FileReadAhead: the small files of an open directory read ahead, in the
// order a scan will ask for them, by a thread of its own.
//
// Why a thread of its own: a process has one descriptor table, and every
// open and close of any of its threads takes that table's lock. Scans of
// many small files on several threads at once then mostly wait for each
// other: 8 threads reading 10,000 files each in one process went 2.5 times
// as fast as one thread; with a table each, 7.8 times. The reading thread
// therefore starts with a table of its own (close_range with
// CLOSE_RANGE_UNSHARE) holding only the standard streams and the
// directory's descriptor: it keeps no other descriptor of the process open
// while it lives (a socket closed by another thread closes at once), and
// what it opens no other thread sees. Where the kernel refuses that, it
// reads through the process's table as before. As a gain of its own, the
// kernel's work overlaps the scan's decoding.
//
// What is read ahead: each name, opened as a file the directory's listing
// showed to be regular (DirectoryHandle::openListedFileForReading), read
// from offset 0 once with kMaxFileBytes. A read that fills the buffer, or
// any failure (gone, no longer a regular file, an error), is not read
// ahead: the caller reads that file itself as it would have, so whatever
// it then says about it is what it always said.
//
// At most kSlots files are held ahead. Threads: the object is made, asked
// and destroyed by one thread; the destructor stops the reading thread and
// waits for it, so nothing is read after it returns. The directory handle
// and the names must outlive the object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform_file.h"

class FileReadAhead {
public:
    static constexpr uint32_t kMaxFileBytes = 8192;
    static constexpr size_t kSlots = 64;

    FileReadAhead(const DirectoryHandle& directory, std::vector<const std::string*> names);
    ~FileReadAhead();
    FileReadAhead(const FileReadAhead&) = delete;
    FileReadAhead& operator=(const FileReadAhead&) = delete;

    // The next name's whole file, valid until the next call: true with its
    // bytes, false when it was not read ahead (the caller reads it). Past
    // the last name, always false.
    bool next(const uint8_t*& data, uint32_t& size);

    // Whether the reading thread runs with a descriptor table of its own
    // (known once next() answered once; for tests).
    bool ownTable() const;

private:
    void read();
    // The slot of the n-th name.
    uint8_t* slot(size_t n) { return buffer_.get() + (n % kSlots) * kMaxFileBytes; }

    const DirectoryHandle& directory_;
    std::vector<const std::string*> names_;
    std::unique_ptr<uint8_t[]> buffer_;
    // Per slot: the bytes read, or -1 when the file was not read ahead.
    int32_t sizes_[kSlots];

    // Guarded by mutex_: what the reader has filled, what the caller has
    // given back, whether the reader is to stop, and who waits for what.
    mutable std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable emptied_;
    size_t produced_ = 0;
    size_t consumed_ = 0;
    size_t wantedProduced_ = 0;  // the caller sleeps until produced_ reaches it
    size_t wantedConsumed_ = 0;  // the reader sleeps until consumed_ reaches it
    bool callerWaits_ = false;
    bool readerWaits_ = false;
    bool stop_ = false;
    bool ownTable_ = false;

    // The caller's own: the next name to hand out, and whether one is lent.
    size_t next_ = 0;
    bool lent_ = false;
    std::thread reader_;
};

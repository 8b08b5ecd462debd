/*
 * Keeps answers by key in memory and in a file, so that they can be found again after a restart.
 * open() locks the file and replays its records; remember() writes and syncs new records before
 * find() can return them. Memory holds at most limit_ keys, while the file also gathers replaced
 * and dropped records until compact() rewrites it. One mutex guards this state, and keep(),
 * append() and compact() rely on their caller holding it. open() must succeed before remember() is
 * used.
 */
#include "hl7_tool/hl7_answers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/console.h"
#include "foundation/platform_file.h"

namespace {

// No key or answer is longer; a record claiming more is damage.
constexpr size_t kMaxRecordPart = 1u << 20;
// The file never grows near this (2 x limit short records); past it the
// file is no answer file.
constexpr size_t kMaxFileBytes = size_t(4) << 30;

// Call it straight after the failure, before another system call can change errno.
std::string systemReason() { return std::strerror(errno); }

// Continues after a short write from the first unwritten byte. A write that returns 0 counts as
// failure, so the loop cannot spin without progress.
bool writeAll(int descriptor, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += size_t(written);
    }
    return true;
}

// The lengths come first, so key and answer may contain line breaks themselves. Key "abc" and
// answer "hello" become "R 3 5", a newline, "abchello" and a newline.
std::string recordOf(const std::string& key, const std::string& answer) {
    return "R " + std::to_string(key.size()) + " " + std::to_string(answer.size()) + "\n" + key + answer + "\n";
}

// Reads one record at `at`; false at the end or at damage.
bool readRecord(const std::string& text, size_t& at, std::string& key, std::string& answer) {
    if (text.compare(at, 2, "R ") != 0) return false;
    const size_t line = text.find('\n', at);
    // Two sizes within kMaxRecordPart have at most seven digits each, so a valid head is far
    // shorter than this.
    if (line == std::string::npos || line - at > 40) return false;
    size_t keySize = 0;
    size_t answerSize = 0;
    char tail = 0;
    if (std::sscanf(text.c_str() + at, "R %zu %zu%c", &keySize, &answerSize, &tail) != 3 || tail != '\n') return false;
    if (keySize > kMaxRecordPart || answerSize > kMaxRecordPart) return false;
    const size_t body = line + 1;
    // The closing newline must stand exactly where the sizes put it, which exposes a record whose
    // end is missing. For "R 3 5" at 0 the body starts at 6, the newline is at 14 and the next
    // record begins at 15. The outputs and `at` change only after this check, so on false `at`
    // still marks the end of the last whole record.
    if (text.size() < body + keySize + answerSize + 1 || text[body + keySize + answerSize] != '\n') return false;
    key = text.substr(body, keySize);
    answer = text.substr(body + keySize, answerSize);
    at = body + keySize + answerSize + 1;
    return true;
}

}  // namespace

Hl7Answers::~Hl7Answers() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::string Hl7Answers::keyOf(const std::string& sendingApplication, const std::string& sendingFacility,
                              const std::string& controlId) {
    // The separator keeps the parts apart: without it "AB" with "C" and "A" with "BC" would give
    // the same key.
    return sendingApplication + '\x1f' + sendingFacility + '\x1f' + controlId;
}

bool Hl7Answers::open(const std::string& path, size_t limit, std::string& problem) {
    std::lock_guard<std::mutex> hold(mutex_);
    path_ = path;
    // With a limit of 0, keep() would drop each answer as soon as it was added.
    limit_ = limit < 1 ? 1 : limit;
    descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (descriptor_ < 0) {
        problem = "cannot open the answer file " + path + ": " + systemReason();
        return false;
    }
    // The lock is taken before the file is read and does not wait, so a second process fails here
    // at once instead of appending to the same file.
    if (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
        problem = "the answer file " + path + " is in use by another process";
        return false;
    }
    std::string text;
    std::string reason;
    if (!readWholeFile(path, kMaxFileBytes, &text, &reason)) {
        problem = "cannot read the answer file " + path + ": " + reason;
        return false;
    }
    size_t at = 0;
    std::string key;
    std::string answer;
    while (readRecord(text, at, key, answer)) {
        // Replaying in file order lets a later record replace an earlier one with the same key,
        // and keep() applies the limit as it does for new answers.
        keep(key, answer);
        ++recordsInFile_;
    }
    // New records are appended at the end of the file. Behind an unreadable rest the next load
    // would never reach them, so the file is cut back to the last whole record.
    if (at < text.size()) {
        // A record cut short by a crash: the answer was never sent.
        if (::ftruncate(descriptor_, off_t(at)) != 0 || ::fdatasync(descriptor_) != 0) {
            problem = "cannot repair the answer file " + path + ": " + systemReason();
            return false;
        }
    }
    return true;
}

void Hl7Answers::keep(const std::string& key, const std::string& answer) {
    // A known key gets the new answer but keeps its old place in order_, so the key first added
    // longest ago is dropped first. order_ thus holds each key of answers_ exactly once.
    auto [it, added] = answers_.insert_or_assign(key, answer);
    (void)it;
    if (added) order_.push_back(key);
    while (order_.size() > limit_) {
        answers_.erase(order_.front());
        order_.pop_front();
    }
}

bool Hl7Answers::find(const std::string& key, std::string& answer) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = answers_.find(key);
    if (found == answers_.end()) return false;
    answer = found->second;
    return true;
}

size_t Hl7Answers::size() {
    std::lock_guard<std::mutex> hold(mutex_);
    return answers_.size();
}

bool Hl7Answers::remember(const std::string& key, const std::string& answer, std::string& problem) {
    // Takes no lock here, because the overload it calls locks mutex_, which is not recursive.
    return remember(std::vector<Record>{{key, answer}}, problem);
}

bool Hl7Answers::remember(const std::vector<Record>& records, std::string& problem) {
    if (records.empty()) return true;
    std::lock_guard<std::mutex> hold(mutex_);
    // readRecord() refuses longer parts, and a load would stop at such a record. The whole batch
    // is checked before anything is written.
    for (const Record& record : records) {
        if (record.first.size() > kMaxRecordPart || record.second.size() > kMaxRecordPart) {
            problem = "the answer is too long to keep";
            return false;
        }
    }
    // Disk comes before memory: if the append fails, find() does not return an answer that a
    // restart would lose.
    if (!append(records, problem)) return false;
    for (const Record& record : records) keep(record.first, record.second);
    // Waiting for twice the limit spreads the cost of a rewrite over many appends. With a limit of
    // 3, the seventh record triggers it and at most 3 remain.
    if (recordsInFile_ > 2 * limit_ && !compact(problem)) {
        // The answers are on disk already; the file grows until the next
        // rewrite succeeds.
        errorLine("warning: " + problem);
    }
    return true;
}

bool Hl7Answers::append(const std::vector<Record>& records, std::string& problem) {
    std::string bytes;
    // The batch is joined first, so that one sync covers all its records.
    for (const Record& record : records) bytes += recordOf(record.first, record.second);
    // The old end is noted so that a failed write can be cut off again.
    const off_t before = ::lseek(descriptor_, 0, SEEK_END);
    if (before < 0 || !writeAll(descriptor_, bytes) || ::fdatasync(descriptor_) != 0) {
        problem = "cannot write the answer file " + path_ + ": " + systemReason();
        // A part written would hide every later record from the next load.
        if (before >= 0 && ::ftruncate(descriptor_, before) != 0)
            problem += "; the part written stays: " + systemReason();
        return false;
    }
    recordsInFile_ += records.size();
    return true;
}

bool Hl7Answers::compact(std::string& problem) {
    // The new file is built beside the old one, because rename() replaces a file in one step only
    // within the same file system.
    const std::string temporary = path_ + ".new";
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    bool ok = out >= 0;
    for (const std::string& key : order_) {
        if (!ok) break;
        ok = writeAll(out, recordOf(key, answers_[key]));
    }
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    ok = ok && ::fsync(out) == 0;
    if (out >= 0) ::close(out);
    ok = ok && ::rename(temporary.c_str(), path_.c_str()) == 0;
    if (ok) {
        // The rename is an entry in the directory, which needs its own sync to survive a crash.
        const int directory = ::open(parentDirectory(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = directory >= 0 && ::fsync(directory) == 0;
        if (directory >= 0) ::close(directory);
    }
    if (!ok) {
        problem = "cannot rewrite the answer file " + path_ + ": " + systemReason();
        ::unlink(temporary.c_str());
        return false;
    }
    // The lock and the appends move to the new file.
    const int fresh = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    // A flock belongs to the opened file, not to its name, so the lock on the replaced file does
    // not cover this one.
    if (fresh < 0 || ::flock(fresh, LOCK_EX | LOCK_NB) != 0) {
        if (fresh >= 0) ::close(fresh);
        problem = "cannot reopen the answer file " + path_ + ": " + systemReason();
        return false;
    }
    ::close(descriptor_);
    descriptor_ = fresh;
    // The rewrite stored one record for each key in order_, without replaced or dropped ones.
    recordsInFile_ = order_.size();
    return true;
}

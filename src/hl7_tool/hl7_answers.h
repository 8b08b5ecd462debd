// Hl7Answers: the answers already given, so that a message sent again
// (the same MSH-10 from the same sender, MSH-3 and MSH-4) gets the same
// answer and changes nothing a second time.
//
// Kept durably in one file, appended to and flushed to disk (fdatasync)
// before the answer goes out. Each record is
//   "R <key bytes> <answer bytes>\n" <key> <answer> "\n"
// and a record cut short by a crash is dropped when the file is loaded
// (the file is cut back to the last whole record). The file holds at
// most 2 x limit records: past that it is rewritten (temporary file,
// fsync, rename) with the newest `limit`, and memory holds at most that
// many too. The file is locked (flock) for the life of the object, so two
// processes never share it.
//
// The order of work per message is: find(); if nothing, apply the
// message, commit, then remember(). A crash between the commit and
// remember() applies the message again when it is re-sent, which an
// order's key makes harmless (the same entry is written again).
//
// Threads: every member takes the object's mutex. Only one thread (the
// server's committer) looks up, applies and remembers, so the same
// message on two connections is applied once.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class Hl7Answers {
public:
    Hl7Answers() = default;
    ~Hl7Answers();
    Hl7Answers(const Hl7Answers&) = delete;
    Hl7Answers& operator=(const Hl7Answers&) = delete;

    // Opens (creating) and loads the file. False with the reason.
    bool open(const std::string& path, size_t limit, std::string& problem);

    // The answer given to the message of `key`, when there was one.
    bool find(const std::string& key, std::string& answer);
    // Records an answer durably; false with the reason (the answer must
    // then not be sent as final: the caller answers AR).
    bool remember(const std::string& key, const std::string& answer, std::string& problem);
    // Several at once, with one flush to disk.
    using Record = std::pair<std::string, std::string>;  // key, answer
    bool remember(const std::vector<Record>& records, std::string& problem);

    size_t size();

    // The key of a message: MSH-3, MSH-4 and MSH-10 joined by a separator.
    static std::string keyOf(const std::string& sendingApplication, const std::string& sendingFacility,
                             const std::string& controlId);

private:
    bool append(const std::vector<Record>& records, std::string& problem);
    bool compact(std::string& problem);
    void keep(const std::string& key, const std::string& answer);

    std::mutex mutex_;
    std::string path_;
    int descriptor_ = -1;
    size_t limit_ = 0;
    size_t recordsInFile_ = 0;
    std::unordered_map<std::string, std::string> answers_;
    std::deque<std::string> order_;  // keys, oldest first
};

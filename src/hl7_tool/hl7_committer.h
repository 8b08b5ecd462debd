// Hl7Committer: the one thread that applies messages to the worklist, in
// groups, for every connection.
//
// A connection hands in a parsed message and waits for its answer. The
// committer takes every message waiting (at most maxGroup) as one group:
//  - a message answered before (Hl7Answers: same sender and control ID),
//    or sent again within the group, gets that answer and writes nothing;
//  - the others are applied in one store transaction (Hl7Processor::
//    applyAll: each as it would be alone, in order), and their AA and AE
//    answers are kept with one flush to disk, before any is handed back;
//    every entry a message changed is a Procedure Record of the audit
//    trail (when it is on), by the sender (MSH-3, MSH-4) at its address.
// While a group is committed the next one gathers, so a busy feed shares
// the cost of each flush among its connections, and a single connection
// waits for no one.
//
// Threads: submit() may be called from any thread and blocks until the
// answer is there; the queue is guarded by the committer's mutex. stop()
// answers what is queued, then ends the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class Hl7Answers;
class Hl7Message;
class Hl7Processor;

struct Hl7Job {
    const Hl7Message* message = nullptr;
    std::string key;  // Hl7Answers::keyOf; empty without a control ID
    std::string peer;  // the sender's address, for the audit trail
    // Filled in by the committer:
    std::string answer;  // the whole ACK
    std::string summary;  // for the log: "AA created ...", "AE 101 PID-3: ..."
    bool done = false;
};

class Hl7Committer {
public:
    Hl7Committer(const Hl7Processor& processor, Hl7Answers& answers, size_t maxGroup = 32);
    ~Hl7Committer();
    Hl7Committer(const Hl7Committer&) = delete;
    Hl7Committer& operator=(const Hl7Committer&) = delete;

    // Blocks until the job has its answer.
    void submit(Hl7Job& job);
    void stop();

private:
    void run();
    void commit(std::deque<Hl7Job*>& group);

    const Hl7Processor& processor_;
    Hl7Answers& answers_;
    size_t maxGroup_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable answered_;
    std::deque<Hl7Job*> queue_;  // guarded by mutex_
    bool stopping_ = false;      // guarded by mutex_
    std::thread thread_;
};

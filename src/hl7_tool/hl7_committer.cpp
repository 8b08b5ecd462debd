/*
 * Applies queued messages to the worklist in groups on one thread and hands back their
 * acknowledgements. submit() queues a pointer and sleeps; run() takes a group under the mutex,
 * commits it with the mutex released, then sets done and wakes the waiting threads. commit() sorts
 * out messages already answered or repeated within the group, applies the rest together, stores
 * their answers and only then fills in summaries and audit records. The queue, the stop flag and
 * done share one mutex.
 */
#include "hl7_tool/hl7_committer.h"

#include <unordered_map>
#include <vector>

#include "foundation/console.h"
#include "hl7_tool/hl7_ack.h"
#include "hl7_tool/hl7_answers.h"
#include "hl7_tool/hl7_message.h"
#include "hl7_tool/hl7_order.h"
#include "net/audit_trail.h"
#include "worklist/worklist_entry.h"

namespace {

// Gives "PID-3.1" for field 3, component 1, and "PID-3" when the component is 0, meaning none.
std::string locationText(const Hl7Location& at) {
    std::string out = at.segment + "-" + std::to_string(at.field);
    if (at.component > 0) out += "." + std::to_string(at.component);
    return out;
}

std::string summaryOf(const Hl7Outcome& outcome) {
    std::string line = outcome.code;
    if (!outcome.accepted())
        line += " " + std::to_string(outcome.error) + " " + locationText(outcome.location) + ": " + outcome.text;
    for (const std::string& action : outcome.actions) line += " " + action;
    return line;
}

// MSA-1 of an answer kept.
std::string codeOf(const std::string& answer) {
    Hl7Message previous;
    std::string ignored;
    if (!previous.parse(answer, ignored)) return "AA";
    const size_t msa = previous.findSegment("MSA");
    return msa < previous.segmentCount() ? std::string(previous.fieldText(msa, 1)) : "AA";
}

// The Procedure Records of one applied message: what it changed, by its
// sender.
void auditChanges(const Hl7Job& job, const Hl7Outcome& outcome, const std::string& worklist) {
    const Hl7Message& message = *job.message;
    const Hl7Delimiters& d = message.delimiters();
    const std::string application(hl7Value(message.fieldText(0, 3), d, 1, 1));
    const std::string facility(hl7Value(message.fieldText(0, 4), d, 1, 1));
    for (const Hl7EntryChange& change : outcome.changes) {
        AuditRecord record = procedureRecordOf(change.action, change.identity);
        record.entry = worklist + "/" + change.name;
        record.byUser = facility.empty() ? application : application + "@" + facility;
        record.byAddress = job.peer;
        record.outcomeDescription = "HL7 " + std::string(message.fieldText(0, 9)) + " " +
                                    std::string(message.fieldText(0, 10));
        auditProcedureRecord(record);
    }
}

}  // namespace

// A maxGroup of 0 becomes 1, since run() would otherwise take nothing and loop without end.
// thread_ is the last member declared, so the mutex, queue and flag exist before run() starts.
Hl7Committer::Hl7Committer(const Hl7Processor& processor, Hl7Answers& answers, size_t maxGroup)
    : processor_(processor), answers_(answers), maxGroup_(maxGroup < 1 ? 1 : maxGroup), thread_([this] { run(); }) {}

Hl7Committer::~Hl7Committer() { stop(); }

void Hl7Committer::stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Hl7Committer::submit(Hl7Job& job) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The queue holds the caller's own job by pointer: it stays valid because submit() does not
    // return until done is set.
    queue_.push_back(&job);
    queued_.notify_one();
    answered_.wait(hold, [&job] { return job.done; });
}

void Hl7Committer::run() {
    std::deque<Hl7Job*> group;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mutex_);
            queued_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, nothing left
            while (!queue_.empty() && group.size() < maxGroup_) {
                group.push_back(queue_.front());
                queue_.pop_front();
            }
        }
        commit(group);
        {
            // Set under the mutex the waiters check it with, so no wake-up is lost and the answer
            // written by commit() is visible to them.
            std::lock_guard<std::mutex> hold(mutex_);
            for (Hl7Job* job : group) job->done = true;
        }
        // Waiters share one condition variable, so notify_one could wake a thread whose job is not
        // in this group.
        answered_.notify_all();
        group.clear();
    }
}

void Hl7Committer::commit(std::deque<Hl7Job*>& group) {
    std::vector<const Hl7Message*> messages;
    std::vector<Hl7Job*> applied;
    std::vector<std::pair<Hl7Job*, Hl7Job*>> repeats;  // (repeat, first in this group)
    std::unordered_map<std::string, Hl7Job*> firstOfKey;
    for (Hl7Job* job : group) {
        // Without a key there is nothing to recognise a repeat by, so such a message is applied
        // each time.
        if (!job->key.empty()) {
            if (answers_.find(job->key, job->answer)) {
                job->summary = codeOf(job->answer) + " again: sent before, nothing written";
                continue;
            }
            // With key K twice in one group, the first is applied and the second goes to repeats,
            // since answers_ does not hold K yet.
            auto [first, added] = firstOfKey.emplace(job->key, job);
            if (!added) {
                repeats.emplace_back(job, first->second);
                continue;
            }
        }
        messages.push_back(job->message);
        applied.push_back(job);
    }
    std::vector<Hl7Outcome> outcomes = processor_.applyAll(messages);
    std::vector<Hl7Answers::Record> records;
    for (size_t n = 0; n < applied.size(); ++n) {
        Hl7Job& job = *applied[n];
        job.answer = buildHl7Ack(*job.message, outcomes[n], nextHl7ControlId(), hl7Timestamp());
        // AR answers are not kept, so a re-sent message is processed afresh rather than refused
        // from memory.
        if (!job.key.empty() && outcomes[n].code != "AR") records.emplace_back(job.key, job.answer);
    }
    std::string problem;
    if (!answers_.remember(records, problem)) {
        // Applied, but a re-send could not be told: the senders must not
        // take the answers as final. A re-send applies the same order
        // again, which its key keeps harmless.
        errorLine("error: " + problem);
        for (size_t n = 0; n < applied.size(); ++n) {
            if (outcomes[n].code == "AR" || applied[n]->key.empty()) continue;
            outcomes[n].code = "AR";
            outcomes[n].error = 207;
            outcomes[n].location = Hl7Location{"MSH", 1, 10, 0};
            outcomes[n].text = "the answer could not be kept";
            applied[n]->answer = buildHl7Ack(*applied[n]->message, outcomes[n], nextHl7ControlId(), hl7Timestamp());
        }
    }
    // Built after the failure branch, so the log shows the final code, AR included.
    for (size_t n = 0; n < applied.size(); ++n) applied[n]->summary = summaryOf(outcomes[n]);
    if (auditing())
        for (size_t n = 0; n < applied.size(); ++n)
            auditChanges(*applied[n], outcomes[n], processor_.settings().worklist);
    // Copied last, because the first job's answer may have been replaced by an AR above.
    for (auto& [repeat, first] : repeats) {
        repeat->answer = first->answer;
        repeat->summary = codeOf(first->answer) + " again: sent before, nothing written";
    }
}

/*
 * Serves worklists and their entries as JSON over HTTP and takes writes from callers that hold a
 * bearer token. addEntriesApi hashes the tokens, puts the settings in one shared Api and registers
 * a route for each operation. Searches run the find engine on the worklist directory, while the
 * other reads and the writes go through the entry store. A write passes the token check, then the
 * checks of its body if it has one, then the store, and only after that the audit record and the
 * answer. A helper that returns false has already set the error answer, so its caller just
 * returns.
 */
#include "http/entries_api.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <mutex>

#include "data/dictionary/tag_keys.h"
#include "data/file/file_format.h"
#include "data/json/json_dataset.h"
#include "data/tree/dataset.h"
#include "http/http_server.h"
#include "metrics/metrics.h"
#include "net/audit_trail.h"
#include "worklist/performed_step.h"
#include "worklist/worklist_cache.h"
#include "worklist/worklist_database.h"
#include "worklist/worklist_entry.h"
#include "worklist/worklist_entry_text.h"
#include "worklist/worklist_status.h"
#include "worklist/worklist_store.h"

namespace {

using Digest = std::array<unsigned char, 32>;

// Hashes a text to a fixed 32 bytes, for the configured tokens as well as the one a request
// presents. Digests of equal size let authorised compare them whole, whatever the lengths of the
// tokens.
Digest digestOf(const std::string& text) {
    Digest digest{};
    unsigned int size = 0;
    // SHA-256 cannot fail on a buffer in memory short of a broken library;
    // a zero digest then matches no token's (they were made the same way).
    (void)EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

// Filled once by addEntriesApi before the routes are registered; the handlers only read it, so it
// needs no lock of its own.
struct Api {
    EntriesApiSettings settings;
    // Empty means read-only. The digest at index n belongs to the token numbered n + 1 in audit
    // records.
    std::vector<Digest> tokenDigests;
};

// The replace handler writes U+FFFD for bytes that are not valid UTF-8. By default dump throws on
// them, and one such name would cost the whole answer.
std::string jsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A path segment with everything but unreserved characters escaped.
std::string encodeSegment(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte from 0x80 up is a valid argument for isalnum and gives kHex an
    // index from 0 to 15. A space (0x20) becomes %20, and a slash becomes %2F and so cannot split
    // the segment.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The names are escaped one by one, so the slashes added here stay the only separators: WLM and "a
// b.wl" give /api/v1/worklists/WLM/entries/a%20b.wl.
std::string entryPath(const std::string& aeTitle, const std::string& name) {
    return "/api/v1/worklists/" + encodeSegment(aeTitle) + "/entries/" + encodeSegment(name);
}

// The attribute a problem text starts with: "PatientName (0010,0010) ..."
// or "ScheduledProcedureStepSequence[0].Modality: ..."; empty when none.
std::string attributeOf(const std::string& problem) {
    // end stops after the leading run of letters, digits, brackets and dots. For "PatientName
    // (0010,0010)" it is 11, the closing parenthesis is at end + 11 = 22, and the first 23
    // characters are returned.
    size_t end = 0;
    while (end < problem.size() && (std::isalnum(static_cast<unsigned char>(problem[end])) || problem[end] == '[' ||
                                    problem[end] == ']' || problem[end] == '.'))
        ++end;
    if (end == 0 || !std::isalpha(static_cast<unsigned char>(problem[0]))) return "";
    // " (gggg,eeee)" after the name.
    if (problem.compare(end, 2, " (") == 0 && problem.size() >= end + 12 && problem[end + 11] == ')')
        return problem.substr(0, end + 12);
    // A sequence path is returned without its colon. An ordinary sentence matches neither form, as
    // its first word is followed by a space and no parenthesis.
    if (problem.compare(end, 2, ": ") == 0) return problem.substr(0, end);
    return "";
}

// The attribute is cut from the front of the problem text, so the wording of a problem decides
// whether the client gets a field name with its 400.
void invalid(httplib::Response& response, const std::string& problem) {
    setJsonError(response, 400, problem, attributeOf(problem));
}

// A store's failure as its HTTP answer.
void storeFailure(httplib::Response& response, const Condition& failure) {
    const std::string text = failure.text();
    if (isStoreCode(failure, StoreCode::NotServed) || isStoreCode(failure, StoreCode::NotFound)) {
        setJsonError(response, 404, text);
    } else if (isStoreCode(failure, StoreCode::Exists)) {
        setJsonError(response, 409, text);
    } else if (isStoreCode(failure, StoreCode::Invalid)) {
        invalid(response, text);
    } else if (isStoreCode(failure, StoreCode::Busy)) {
        // The client is asked to try again after one second; a busy store is not counted as a
        // store error.
        response.set_header("Retry-After", "1");
        setJsonError(response, 503, text);
    } else {
        // Reached by Unavailable, answered 503, and by conditions with none of the codes above,
        // answered 500. Only these raise the error count.
        countStoreError();
        setJsonError(response, isStoreCode(failure, StoreCode::Unavailable) ? 503 : 500, text);
    }
}

// A write refused for want of a valid token, as a Security Alert.
void auditRefusedWrite(const httplib::Request& request, const std::string& why) {
    if (!auditing()) return;
    AuditAlert alert;
    alert.type = AuditCodes::kUseOfRestrictedFunction;
    alert.peerAddress = request.remote_addr;
    // The reason says what was lacking and leaves out the token that was presented.
    alert.reason = "HTTP " + request.method + " " + request.path + " refused: " + why;
    audit(securityAlertEvent(alert));
}

// *who names the caller for the audit trail by the token's place in the
// token file ("token 2"), never by the token.
bool authorised(const Api& api, const httplib::Request& request, httplib::Response& response,
                std::string* who = nullptr) {
    // With no digests nothing could match, so the answer is 403 and not a 401 that would ask for a
    // token.
    if (api.tokenDigests.empty()) {
        setJsonError(response, 403, "the API is read-only: the server has no token file");
        auditRefusedWrite(request, "the API is read-only");
        return false;
    }
    const std::string header = request.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    bool known = false;
    size_t matched = 0;
    // At least one character must follow the scheme. Otherwise known stays false and the request
    // ends in 401.
    if (header.size() > scheme.size() && header.compare(0, scheme.size(), scheme) == 0) {
        const Digest given = digestOf(header.substr(scheme.size()));
        // Every token is compared, whichever matches.
        for (size_t n = 0; n < api.tokenDigests.size(); ++n) {
            const bool equal = CRYPTO_memcmp(api.tokenDigests[n].data(), given.data(), given.size()) == 0;
            // Plain | and a multiplication, with no branch or early exit, keep the work the same
            // whether a digest matches or not.
            known = equal | known;
            // An unequal digest adds 0 and an equal one its place counted from 1: with three
            // tokens and the second one given, 0 + 2 + 0 makes "token 2".
            matched += size_t(equal) * (n + 1);
        }
    }
    if (!known) {
        response.set_header("WWW-Authenticate", "Bearer");
        setJsonError(response, 401, "a write needs a valid bearer token");
        auditRefusedWrite(request, "no valid bearer token");
    }
    if (known && who != nullptr) *who = "token " + std::to_string(matched);
    return known;
}

// The Procedure Record of one write through the API: the entry (its bytes
// as written, or as they were before a removal), by the token's holder at
// the caller's address.
void auditWrite(const httplib::Request& request, char action, const std::string& who, const std::string& aeTitle,
                const std::string& name, const std::vector<uint8_t>& bytes) {
    if (!auditing()) return;
    // Stays as constructed when the bytes do not load; the record still names the entry by
    // worklist and name.
    EntryIdentity identity;
    DcmFileFormat file;
    if (file.loadBytes(bytes.data(), bytes.size(), GroupLengthMode::WithoutGroupLength).good())
        identity = entryIdentityOf(*file.dataset());
    // The handlers pass C for an entry made, U for one replaced or given a new status, and D for
    // one removed.
    AuditRecord record = procedureRecordOf(action, identity);
    record.entry = aeTitle + "/" + name;
    record.byUser = "HTTP API " + who;
    record.byAddress = request.remote_addr;
    auditProcedureRecord(record);
}

bool hasJsonBody(const httplib::Request& request, httplib::Response& response) {
    std::string type = request.get_header_value("Content-Type");
    // Cuts off parameters, so "application/json; charset=utf-8" counts as application/json.
    // Without a semicolon find gives npos and substr keeps the whole text. A missing header leaves
    // an empty type, which ends in 415.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    for (char& c : type) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (type == "application/json" || type == "application/dicom+json") return true;
    setJsonError(response, 415, "the body must be application/dicom+json or application/json");
    return false;
}

// The body as an entry ready for the store (name preset by the caller or made).
bool preparedFromBody(const httplib::Request& request, httplib::Response& response, PreparedEntry& entry) {
    // Checked first, so that a body of another type is never parsed.
    if (!hasJsonBody(request, response)) return false;
    DcmFileFormat file;
    const Condition read = readJsonDataset(request.body, *file.dataset());
    if (read.bad()) {
        invalid(response, read.text());
        return false;
    }
    std::string problem;
    // Fills entry from the decoded file: its bytes are what the handlers store, and its warnings
    // go back to the client.
    if (!prepareEntry(file, true, entry, problem)) {
        invalid(response, problem);
        return false;
    }
    return true;
}

void sendPrepared(httplib::Response& response, int status, const std::string& aeTitle, const PreparedEntry& entry) {
    response.status = status;
    // Only a newly made entry gets a Location. After a POST its name was settled inside the store
    // transaction, so this must run after that has succeeded.
    if (status == 201) response.set_header("Location", entryPath(aeTitle, entry.name));
    setJsonBody(response, jsonText({{"name", entry.name}, {"warnings", entry.warnings}}));
}

bool readSize(const httplib::Request& request, const char* name, size_t fallback, size_t& value,
              httplib::Response& response) {
    // Set before any test, so an absent parameter leaves the caller with the fallback.
    value = fallback;
    if (!request.has_param(name)) return true;
    const std::string text = request.get_param_value(name);
    // Signs and blanks are refused, and nine digits reach at most 999999999, which fits even a
    // 32-bit unsigned long, so stoul cannot throw below.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        setJsonError(response, 400, std::string(name) + " must be a number of at most 9 digits", name);
        return false;
    }
    value = size_t(std::stoul(text));
    return true;
}

// The query parameters as the identifier of a C-FIND.
bool searchQuery(const httplib::Request& request, DcmDataset& query, httplib::Response& response) {
    std::vector<std::string> keys;
    bool beyondAscii = false;
    for (auto it = request.params.begin(); it != request.params.end(); ++it) {
        // Paging is no part of the find; searchEntries has read both values before this runs.
        if (it->first == "limit" || it->first == "offset") continue;
        // params is a multimap, so a repeated key shows as a count above 1. It is refused instead
        // of one value being picked silently.
        if (request.params.count(it->first) > 1) {
            setJsonError(response, 400, it->first + " is given more than once", it->first);
            return false;
        }
        // Key and value are joined with an equals sign below. One inside the key would blur the
        // border: key "A=B" with value "C" gives "A=B=C".
        if (it->first.find('=') != std::string::npos) {
            setJsonError(response, 400, "not a key: " + it->first, it->first);
            return false;
        }
        // A value would end at a NUL: the query asked would not be the
        // one answered.
        if (it->first.find('\0') != std::string::npos || it->second.find('\0') != std::string::npos) {
            setJsonError(response, 400, "a search key or value holds a NUL character", it->first);
            return false;
        }
        for (unsigned char c : it->second) beyondAscii = beyondAscii || c >= 0x80;
        keys.push_back(it->first + "=" + it->second);
    }
    // A find without any key matches nothing; a listing is every entry,
    // which one universal key asks for.
    if (keys.empty()) keys.push_back("PatientID=");
    // URL values are UTF-8: the engine then decodes both sides.
    if (beyondAscii && !request.has_param("SpecificCharacterSet")) keys.push_back("SpecificCharacterSet=ISO_IR 192");
    std::string problem;
    if (!applyEntryKeys(keys, query, problem)) {
        invalid(response, problem);
        return false;
    }
    return true;
}

// Gives an empty text for a null element, so callers can pass an optional detail of a find without
// testing it.
std::string elementText(DcmElement* element) {
    std::string text;
    if (element != nullptr) (void)element->getStringAt(text, 0, true);
    return text;
}

void listWorklists(Api& api, httplib::Response& response) {
    std::vector<std::string> titles;
    const Condition listed = api.settings.store->listWorklists(titles);
    if (listed.bad()) return storeFailure(response, listed);
    setJsonBody(response, jsonText({{"worklists", titles}}));
}

// Answers one page of a find, going from cheap checks to costly work: paging numbers, worklist,
// keys, then the find. Each page runs a find of its own, so total and positions can shift between
// two pages when entries are written in between.
void searchEntries(Api& api, const httplib::Request& request, httplib::Response& response,
                   const std::string& aeTitle) {
    size_t limit = 0, offset = 0;
    if (!readSize(request, "limit", kDefaultEntriesPage, limit, response)) return;
    if (!readSize(request, "offset", 0, offset, response)) return;
    // A larger page is refused, not cut down, so the limit in the answer is the one asked for. A
    // limit of 0 passes and gives the total with no entries.
    if (limit > kMaxEntriesPage) {
        setJsonError(response, 400, "limit must be at most " + std::to_string(kMaxEntriesPage), "limit");
        return;
    }
    const Condition served = api.settings.store->isServed(aeTitle);
    if (served.bad()) return storeFailure(response, served);
    std::string directory;
    if (!worklistDirectoryPath(api.settings.databasePath, aeTitle, directory)) {
        setJsonError(response, 404, "worklist " + aeTitle + " is not served");
        return;
    }
    DcmDataset query;
    if (!searchQuery(request, query, response)) return;
    // Recorded once the keys are accepted and before the find runs, so a find that then fails is
    // on record too.
    if (auditing()) {
        AuditSearch search;
        search.peerAddress = request.remote_addr;
        search.query = request.target;
        audit(searchEvent(search));
    }

    WorklistDatabase database(directory);
    // Runs before the setters below, so that file listing, verbosity and the cache end up as set
    // here whatever the callback chose.
    if (api.settings.configureFind) api.settings.configureFind(database, aeTitle);
    database.setListFiles(false);
    database.setVerbose(false);
    database.setCache(api.settings.cache);
    const uint16_t status = database.startFindRequest(query);
    // The query is at fault here, so this is a 400 and not counted as a store error.
    if (status == WorklistStatus::InvalidQuery) {
        std::string attribute;
        if (DcmElement* offending = database.offendingElements()) attribute = elementText(offending);
        const std::string comment = elementText(database.errorComment());
        setJsonError(response, 400, comment.empty() ? "the query is invalid" : comment, attribute);
        return;
    }
    // Pending and Success both go on to the page; a find with no match answers total 0 and an
    // empty list.
    if (!WorklistStatus::isPending(status) && status != WorklistStatus::Success) {
        const std::string comment = elementText(database.errorComment());
        countStoreError();
        setJsonError(response, status == WorklistStatus::OutOfResources ? 503 : 500,
                     comment.empty() ? "the worklist cannot be read" : comment);
        return;
    }

    const size_t total = database.matchCount();
    // Built as text, so that the JSON from entryAsJson goes in without being parsed again. It
    // stays local until the end: an entry that fails halfway gives an error answer and no partial
    // list.
    std::string body = "{\"total\":" + std::to_string(total) + ",\"offset\":" + std::to_string(offset) +
                       ",\"limit\":" + std::to_string(limit) + ",\"entries\":[";
    std::string json, problem;
    // With total 250, offset 200 and limit 100, i runs from 200 to 249. Comparing i - offset
    // avoids the sum offset + limit, and an offset at or past total gives an empty list.
    for (size_t i = offset; i < total && i - offset < limit; ++i) {
        const std::shared_ptr<const WorklistTree> tree = database.matchTree(i);
        if (!tree) {
            setJsonError(response, 500, database.matchName(i) + ": the entry cannot be decoded again");
            return;
        }
        json.clear();
        {
            // Kept trees are shared with the cache and other finds.
            MutexGuard reading(tree->statusReads);
            if (!entryAsJson(*tree->dataset, json, problem)) {
                setJsonError(response, 500, database.matchName(i) + ": " + problem);
                return;
            }
        }
        // The first entry of the page is the one at offset, not at 0, and takes no comma before
        // it.
        if (i > offset) body += ',';
        body += "{\"name\":" + jsonText(database.matchName(i)) + ",\"dataset\":" + json + "}";
    }
    body += "]}";
    setJsonBody(response, body);
}

// Reads and decodes one entry; false with the error answer set.
bool readEntryFile(Api& api, httplib::Response& response, const std::string& aeTitle, const std::string& name,
                   DcmFileFormat& file) {
    std::vector<uint8_t> bytes;
    const Condition read = api.settings.store->readEntry(aeTitle, name, bytes);
    if (read.bad()) {
        storeFailure(response, read);
        return false;
    }
    const Condition loaded = file.loadBytes(bytes.data(), bytes.size(), GroupLengthMode::WithoutGroupLength);
    // The null test lets callers dereference file.dataset() after a true return. A stored entry
    // that does not load is a 500, since the request itself was in order.
    if (loaded.bad() || file.dataset() == nullptr) {
        setJsonError(response, 500, aeTitle + "/" + name + " cannot be read: " + loaded.text());
        return false;
    }
    return true;
}

void getEntry(Api& api, httplib::Response& response, const std::string& aeTitle, const std::string& name) {
    DcmFileFormat file;
    if (!readEntryFile(api, response, aeTitle, name, file)) return;
    std::string json, problem;
    if (!entryAsJson(*file.dataset(), json, problem)) {
        setJsonError(response, 500, aeTitle + "/" + name + " cannot be read: " + problem);
        return;
    }
    // Sends the bare dataset under the DICOM JSON media type, where a search wraps each dataset in
    // an object with its name.
    response.set_content(json, "application/dicom+json");
}

// The performed steps (MPPS) that name a step item of the entry, as the
// worklist tool shows them.
void getPerformedSteps(Api& api, httplib::Response& response, const std::string& aeTitle, const std::string& name) {
    DcmFileFormat file;
    if (!readEntryFile(api, response, aeTitle, name, file)) return;
    std::vector<PerformedStepSummary> steps;
    const Condition found = performedStepsOfEntry(*api.settings.store, aeTitle, *file.dataset(), steps);
    if (found.bad()) return storeFailure(response, found);
    // Made an array explicitly, because a default json value is null and an entry without
    // performed steps has to answer [].
    nlohmann::json list = nlohmann::json::array();
    for (const PerformedStepSummary& step : steps) {
        list.push_back({{"uid", step.uid}, {"status", step.status}, {"stationAeTitle", step.stationAeTitle},
                        {"startDate", step.startDate}, {"startTime", step.startTime}, {"endDate", step.endDate},
                        {"endTime", step.endTime}});
    }
    setJsonBody(response, jsonText({{"performedSteps", list}}));
}

void addEntry(Api& api, const httplib::Request& request, httplib::Response& response, const std::string& aeTitle) {
    std::string who;
    if (!authorised(api, request, response, &who)) return;
    PreparedEntry entry;
    if (!preparedFromBody(request, response, entry)) return;
    // Named by its key in the transaction that writes it: an entry of
    // another accession number is never taken for this one.
    const Condition added = api.settings.store->transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
        bool replaced = false;
        // entry is captured by reference, so the name given to it here is there afterwards for the
        // audit record and the Location header.
        return storeKeyedEntry(transaction, entry, false, replaced);
    });
    if (added.bad()) return storeFailure(response, added);
    // Comes after the check of added, so a write the store turned down leaves no record of an
    // entry made.
    auditWrite(request, 'C', who, aeTitle, entry.name, entry.bytes);
    sendPrepared(response, 201, aeTitle, entry);
}

void putEntry(Api& api, const httplib::Request& request, httplib::Response& response, const std::string& aeTitle,
              const std::string& name) {
    std::string who;
    if (!authorised(api, request, response, &who)) return;
    PreparedEntry entry;
    // Set before the body is prepared, so that the entry goes by the name in the path.
    entry.name = name;
    if (!preparedFromBody(request, response, entry)) return;
    bool existed = false;
    const Condition put = api.settings.store->transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
        // Asked inside the transaction that writes, so the answer belongs to the same state of the
        // worklist. It decides between U with 200 and C with 201 below.
        existed = transaction.hasEntry(name);
        return transaction.putEntry(name, entry.bytes, true);
    });
    if (put.bad()) return storeFailure(response, put);
    auditWrite(request, existed ? 'U' : 'C', who, aeTitle, name, entry.bytes);
    sendPrepared(response, existed ? 200 : 201, aeTitle, entry);
}

void deleteEntry(Api& api, const httplib::Request& request, httplib::Response& response, const std::string& aeTitle,
                 const std::string& name) {
    std::string who;
    if (!authorised(api, request, response, &who)) return;
    // What the entry was, for its record (unreadable: the record names the
    // entry alone).
    std::vector<uint8_t> before;
    // Has to come before the removal, after which the bytes are gone. A failed read does not stop
    // the removal.
    if (auditing()) (void)api.settings.store->readEntry(aeTitle, name, before);
    const Condition removed = api.settings.store->remove(aeTitle, {name});
    if (removed.bad()) return storeFailure(response, removed);
    auditWrite(request, 'D', who, aeTitle, name, before);
    response.status = 204;
}

void setStatus(Api& api, const httplib::Request& request, httplib::Response& response, const std::string& aeTitle,
               const std::string& name) {
    std::string who;
    // The order matters: without a valid token the 401 or 403 stands, and hasJsonBody does not run
    // and replace it with a 415.
    if (!authorised(api, request, response, &who) || !hasJsonBody(request, response)) return;
    // With exceptions turned off, broken JSON comes back as a discarded value, which is no object
    // and so ends in the 400 below.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("status") || !body["status"].is_string()) {
        setJsonError(response, 400, "the body must be {\"status\": \"<step status>\"}", "status");
        return;
    }
    const std::string status = body["status"].get<std::string>();
    std::string json;
    std::vector<uint8_t> written;
    // The callback gets the stored bytes and replaces them in place. A bad condition returned from
    // it reaches the client through storeFailure.
    const Condition updated = api.settings.store->update(aeTitle, name, [&](std::vector<uint8_t>& bytes) {
        DcmFileFormat file;
        Condition done = file.loadBytes(bytes.data(), bytes.size(), GroupLengthMode::WithoutGroupLength);
        if (done.bad()) return done;
        std::string problem;
        // The status is set, the changed dataset checked and turned into JSON, and only then
        // encoded into bytes. The first failure stops the chain with its text in problem, and
        // Invalid makes that a 400.
        if (!setStepStatus(*file.dataset(), status, problem) || !checkEntry(*file.dataset(), problem) ||
            !entryAsJson(*file.dataset(), json, problem) || !encodeEntry(file, bytes, problem))
            return storeCondition(StoreCode::Invalid, problem);
        // Taken after encodeEntry, so the audit record describes the entry with its new status.
        if (auditing()) written = bytes;
        return Condition(EC_Normal);
    });
    if (updated.bad()) return storeFailure(response, updated);
    auditWrite(request, 'U', who, aeTitle, name, written);
    response.set_content(json, "application/dicom+json");
}

}  // namespace

// The handlers share one Api, kept alive by the shared pointer in each closure. The store and
// cache in settings are plain pointers, so their owner must keep them alive as long as requests
// can arrive.
void addEntriesApi(HttpServer& server, EntriesApiSettings settings) {
    auto api = std::make_shared<Api>();
    for (const std::string& token : settings.tokens) api->tokenDigests.push_back(digestOf(token));
    // Cleared before the move, so the Api that lives on with the routes holds digests and not the
    // tokens.
    settings.tokens.clear();
    api->settings = std::move(settings);

    const std::string worklists = "/api/v1/worklists";
    // Handlers get the placeholders by position: path[0] is {aet} and path[1] is {name}.
    const std::string entries = worklists + "/{aet}/entries";
    const std::string entry = entries + "/{name}";
    server.route("GET", worklists, [api](const httplib::Request&, httplib::Response& response, const HttpPathParameters&) {
        listWorklists(*api, response);
    });
    server.route("GET", entries, [api](const httplib::Request& request, httplib::Response& response,
                                      const HttpPathParameters& path) { searchEntries(*api, request, response, path[0]); });
    server.route("POST", entries, [api](const httplib::Request& request, httplib::Response& response,
                                       const HttpPathParameters& path) { addEntry(*api, request, response, path[0]); });
    server.route("GET", entry, [api](const httplib::Request&, httplib::Response& response,
                                    const HttpPathParameters& path) { getEntry(*api, response, path[0], path[1]); });
    server.route("GET", entry + "/performed-steps",
                 [api](const httplib::Request&, httplib::Response& response, const HttpPathParameters& path) {
                     getPerformedSteps(*api, response, path[0], path[1]);
                 });
    server.route("PUT", entry, [api](const httplib::Request& request, httplib::Response& response,
                                    const HttpPathParameters& path) {
        putEntry(*api, request, response, path[0], path[1]);
    });
    server.route("DELETE", entry, [api](const httplib::Request& request, httplib::Response& response,
                                       const HttpPathParameters& path) {
        deleteEntry(*api, request, response, path[0], path[1]);
    });
    server.route("POST", entry + "/status", [api](const httplib::Request& request, httplib::Response& response,
                                                 const HttpPathParameters& path) {
        setStatus(*api, request, response, path[0], path[1]);
    });
}

// Appends to tokens without clearing it, and the last check looks at the whole vector, so pass an
// empty one. After a false return it may hold the lines read so far. The order of the lines is
// kept, because audit records number tokens by it.
bool readTokenFile(const std::string& path, std::vector<std::string>& tokens, std::string& problem) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        problem = "cannot read the token file " + path;
        return false;
    }
    constexpr size_t kMaxTokenFileBytes = 1 << 20;
    std::string line;
    size_t read = 0;
    while (std::getline(file, line)) {
        // The 1 stands for the line break that getline removed. Adding up line by line lets a file
        // over 1048576 bytes be given up before its end.
        read += line.size() + 1;
        if (read > kMaxTokenFileBytes) {
            problem = "the token file " + path + " is larger than " + std::to_string(kMaxTokenFileBytes) + " bytes";
            return false;
        }
        const size_t start = line.find_first_not_of(" \t\r");
        // Tested after the leading blanks, so an indented # line is skipped too, while a # further
        // on is part of the token.
        if (start == std::string::npos || line[start] == '#') continue;
        const size_t end = line.find_last_not_of(" \t\r");
        // For two blanks, "abc" and a carriage return, start is 2 and end is 4, which keeps 3
        // characters.
        tokens.push_back(line.substr(start, end - start + 1));
    }
    // The loop also stops at the normal end of the file; bad() tells a read error from that, so a
    // list cut short is not accepted.
    if (file.bad()) {
        problem = "cannot read the token file " + path;
        return false;
    }
    if (tokens.empty()) {
        problem = "the token file " + path + " holds no token";
        return false;
    }
    return true;
}

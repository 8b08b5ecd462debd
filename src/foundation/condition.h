// Condition: the result of every fallible operation in taskfind.
//
// A Condition names a module, a code within that module, a status and a
// text. Callers test good()/bad(), compare with the well-known conditions of
// condition_codes.h (equality looks at module, code and status, never at the
// text), pass it upwards, or print it with printCondition().
//
// Ownership: a Condition holds exactly one record, never null.
//  - The well-known conditions hold a ConstantCondition with static
//    lifetime. Copying or assigning such a Condition shares the record and
//    allocates nothing, so returning EC_Normal is as cheap as returning an
//    int.
//  - A Condition made at run time (makeCondition, makeSubCondition) owns a
//    DynamicCondition. Every copy clones it, so copies are independent.
//
// Threads: the constant records are read-only after static initialisation
// and may be shared by any thread. A Condition value itself is not meant to
// be shared between threads without external locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

class Console;

enum class ConditionStatus : uint32_t { Normal = 0, Error = 1, Failure = 2 };

// Module numbers, the high 16 bits of codeAndModule().
constexpr uint16_t kModuleFoundation = 0;
constexpr uint16_t kModuleData = 1;
constexpr uint16_t kModuleNet = 6;

// The record a Condition points at. Code, module, status and the deletable
// flag are plain fields of the base, so testing, comparing, copying and
// dropping a constant condition needs no virtual call; only clone() and
// text() differ between the two kinds.
//
// The destructor is deliberately not virtual and trivial for the constant
// records: they must stay intact until the very end of the process, because
// static objects of other files may still hold, compare or release
// Conditions while the process shuts down. Only DynamicCondition records are
// ever deleted, and Condition deletes them as such.
class ConditionRecord {
public:
    // A record the caller may hold: the record itself for constants, a new
    // heap copy for dynamic records.
    virtual const ConditionRecord* clone() const = 0;
    uint32_t codeAndModule() const { return codeAndModule_; }
    ConditionStatus status() const { return status_; }
    // Never null.
    virtual const char* text() const = 0;
    // True when a holder must delete the record when it lets go of it.
    bool deletable() const { return deletable_; }

protected:
    constexpr ConditionRecord(uint16_t module, uint16_t code, ConditionStatus status, bool deletable)
        : codeAndModule_((uint32_t(module) << 16) | code), status_(status), deletable_(deletable) {}
    ConditionRecord(const ConditionRecord&) = default;
    ConditionRecord& operator=(const ConditionRecord&) = delete;
    ~ConditionRecord() = default;

private:
    uint32_t codeAndModule_;
    ConditionStatus status_;
    bool deletable_;
};

// A record with static lifetime; constexpr so that the whole code table is
// constant-initialised before any other static initialiser can use it.
class ConstantCondition final : public ConditionRecord {
public:
    constexpr ConstantCondition(uint16_t module, uint16_t code, ConditionStatus status, const char* text)
        : ConditionRecord(module, code, status, false), text_(text) {}
    const ConditionRecord* clone() const override { return this; }
    const char* text() const override { return text_ ? text_ : ""; }

private:
    const char* text_;
};

static_assert(std::is_trivially_destructible_v<ConstantCondition>,
              "constant records must survive static destruction");

// A record whose text is built at run time; owned by exactly one Condition.
class DynamicCondition final : public ConditionRecord {
public:
    DynamicCondition(uint16_t module, uint16_t code, ConditionStatus status, std::string text)
        : ConditionRecord(module, code, status, true), text_(std::move(text)) {}
    const ConditionRecord* clone() const override { return new DynamicCondition(*this); }
    const char* text() const override { return text_.c_str(); }

private:
    std::string text_;
};

// The record of EC_Normal; a moved-from Condition points at it. Defined
// here so that the compiler sees it is never deleted.
inline constexpr ConstantCondition conditionNormalRecord{kModuleFoundation, 0x0000, ConditionStatus::Normal, "Normal"};

class [[nodiscard]] Condition {
public:
    // Shares a constant record (used for the static code table).
    constexpr explicit Condition(const ConstantCondition& record) : record_(&record) {}
    // Takes ownership of a freshly made dynamic record.
    explicit Condition(DynamicCondition* record) : record_(record) {}

    Condition(const Condition& other)
        : record_(other.record_->deletable() ? other.record_->clone() : other.record_) {}
    Condition(Condition&& other) noexcept : record_(other.record_) { other.record_ = &conditionNormalRecord; }
    // Constant over constant, the usual case, is a pointer copy.
    Condition& operator=(const Condition& other) {
        if (!record_->deletable() && !other.record_->deletable()) {
            record_ = other.record_;
            return *this;
        }
        return assignCopy(other);
    }
    Condition& operator=(Condition&& other) noexcept {
        if (this != &other) {
            release();
            record_ = other.record_;
            other.record_ = &conditionNormalRecord;
        }
        return *this;
    }
    ~Condition() { release(); }

    bool good() const { return record_->status() == ConditionStatus::Normal; }
    bool bad() const { return !good(); }
    uint16_t code() const { return uint16_t(record_->codeAndModule() & 0xffff); }
    uint16_t module() const { return uint16_t(record_->codeAndModule() >> 16); }
    uint32_t codeAndModule() const { return record_->codeAndModule(); }
    ConditionStatus status() const { return record_->status(); }
    const char* text() const { return record_->text(); }

    // Equal when status and code-and-module agree; the texts are ignored.
    friend bool operator==(const Condition& a, const Condition& b) {
        return a.status() == b.status() && a.codeAndModule() == b.codeAndModule();
    }
    friend bool operator!=(const Condition& a, const Condition& b) { return !(a == b); }

private:
    Condition& assignCopy(const Condition& other);
    void release() {
        if (record_->deletable()) delete static_cast<const DynamicCondition*>(record_);
    }
    const ConditionRecord* record_;
};

// A dynamic condition with the given text (empty when text is empty).
Condition makeCondition(uint16_t module, uint16_t code, ConditionStatus status, std::string_view text);

// As makeCondition, with a printf-style format for the text.
Condition makeConditionF(uint16_t module, uint16_t code, ConditionStatus status, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// A dynamic condition whose text is the message, a newline, and the
// sub-condition as printCondition() shows it (without the final newline).
Condition makeSubCondition(uint16_t module, uint16_t code, ConditionStatus status, std::string_view message,
                           const Condition& subCondition);

// "%04x:%04x <text>" plus newline on the console's error stream, under its
// lock, flushed.
void printCondition(const Condition& condition);
void printCondition(const Condition& condition, Console& console);

// The "%04x:%04x <text>" form without newline.
std::string conditionLine(const Condition& condition);

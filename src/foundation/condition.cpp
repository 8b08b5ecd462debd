/*
 * Builds Conditions around newly allocated DynamicConditions that they then own, and renders a
 * condition through conditionLine(), whose form serves both printing and nesting one condition's
 * text inside another's.
 */
#include "foundation/condition.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/condition_codes.h"
#include "foundation/console.h"

// A dynamic record on either side: clone before releasing, so that
// assigning a Condition to itself keeps its record.
Condition& Condition::assignCopy(const Condition& other) {
    if (this != &other) {
        // Should the allocation in clone() throw, nothing has been released yet and this Condition
        // keeps its old record.
        const ConditionRecord* copy = other.record_->deletable() ? other.record_->clone() : other.record_;
        release();
        record_ = copy;
    }
    return *this;
}

Condition makeCondition(uint16_t module, uint16_t code, ConditionStatus status, std::string_view text) {
    return Condition(new DynamicCondition(module, code, status, std::string(text)));
}

Condition makeConditionF(uint16_t module, uint16_t code, ConditionStatus status, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int needed = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::string text;
    if (needed < 0) {
        // When formatting fails, the raw format string still gives the condition a text.
        text = format;
    } else if (size_t(needed) < sizeof buffer) {
        text.assign(buffer, size_t(needed));
    } else {
        // vsnprintf() returns the length without the NUL but needs room for it: 600 characters
        // take 601 bytes, trimmed to 600 afterwards. The argument list must be started anew
        // because the first pass consumed it.
        text.resize(size_t(needed) + 1);
        va_start(args, format);
        std::vsnprintf(&text[0], text.size(), format, args);
        va_end(args);
        text.resize(size_t(needed));
    }
    return Condition(new DynamicCondition(module, code, status, std::move(text)));
}

std::string conditionLine(const Condition& condition) {
    char head[16];
    std::snprintf(head, sizeof head, "%04x:%04x ", unsigned(condition.module()), unsigned(condition.code()));
    std::string line(head);
    line += condition.text();
    return line;
}

Condition makeSubCondition(uint16_t module, uint16_t code, ConditionStatus status, std::string_view message,
                           const Condition& subCondition) {
    std::string text(message);
    text += '\n';
    // The sub-condition's text is copied, so the result does not depend on its lifetime.
    text += conditionLine(subCondition);
    return Condition(new DynamicCondition(module, code, status, std::move(text)));
}

void printCondition(const Condition& condition, Console& console) {
    console.writeLine(ConsoleChannel::Error, conditionLine(condition));
}

void printCondition(const Condition& condition) { printCondition(condition, theConsole()); }

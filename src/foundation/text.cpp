/*
 * Trims string views by moving their ends; nothing is copied, so a result points into the caller's
 * characters and must not outlive them.
 */
#include "foundation/text.h"

std::string_view withoutOuterSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

std::string_view withoutValuePadding(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
    return text;
}

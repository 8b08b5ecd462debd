// The readable dump of an item, whole or with every run of spaces made one
// (for looking up lines without counting columns).
#pragma once

#include <sstream>
#include <string>

#include "data/tree/item.h"

inline std::string dump(DcmItem& item) {
    std::ostringstream out;
    item.print(out, true, 0, nullptr, nullptr);
    return out.str();
}

inline std::string squeezed(DcmItem& item) {
    std::string text;
    for (char c : dump(item))
        if (c != ' ' || text.empty() || text.back() != ' ') text += c;
    return text;
}

// A benchmark times only what works: a step of its set-up that fails stops
// the program with the condition instead of timing a broken path.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "foundation/condition.h"

inline void mustSucceed(const Condition& cond, const char* what) {
    if (cond.good()) return;
    std::fprintf(stderr, "%s: %s\n", what, cond.text());
    std::abort();
}

// Tables of one value against one pattern, shared by the matching
// functions' tests and the finds that run them through every store.
#pragma once

#include <ostream>
#include <vector>

struct MatchCase {
    const char* value;
    const char* pattern;
    bool matches;
};

inline void PrintTo(const MatchCase& c, std::ostream* os) { *os << '"' << c.value << "\" vs \"" << c.pattern << '"'; }

// Wildcard matching of a whole value.
inline const std::vector<MatchCase> kWildcardCases = {
    MatchCase{"Doe^John", "Doe^*", true},       //
    MatchCase{"Doe^John", "doe^*", false},      // case-sensitive
    MatchCase{"Doe^John", "Doe^J?hn", true},    //
    MatchCase{"Doe^John", "", true},            // universal
    MatchCase{"", "", true},                    // universal, missing value
    MatchCase{"", "*", true},                   // missing value is empty text
    MatchCase{"", "D*", false},                 //
    MatchCase{"", "?", false},                  //
    MatchCase{"Doe^John", "Doe", false},        // whole value
    MatchCase{"Doe", "Doe^John", false},        //
    MatchCase{"Doe^John  ", "Doe^John", true},  // trailing blanks ignored
    MatchCase{"Doe^John", "Doe^John \t\r\n", true},
    MatchCase{" Doe", "Doe", false},            // leading blank counts
    MatchCase{"abcabcx", "*abc*x", true},       // needs backtracking
    MatchCase{"aXbXc", "a***c", true},          // run of stars
    MatchCase{"ab", "a?b", false},              //
    MatchCase{"a*b", "a*b", true},              //
    MatchCase{"MR1", "MR?", true},              //
    MatchCase{"MR12", "MR?", false},
    MatchCase{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
              "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*c", false},
};

// Date matching: single values and ranges.
inline const std::vector<MatchCase> kDateCases = {
    MatchCase{"20011221", "", true},                    // universal
    MatchCase{"", "", true},                            //
    MatchCase{"", "20011221", false},                   // missing value
    MatchCase{"garbage", "20011221-", false},           // invalid value
    MatchCase{"20011221", "2001.12.21", true},          //
    MatchCase{"20011221", "20011222", false},           //
    MatchCase{"20011215", "20011201-20011231", true},   //
    MatchCase{"20011201", "20011201-20011231", true},   // bounds inclusive
    MatchCase{"20011231", "20011201-20011231", true},   //
    MatchCase{"20011130", "20011201-20011231", false},  //
    MatchCase{"20020101", "20011201-20011231", false},  //
    MatchCase{"20011221", "20011221-", true},           // lower bound
    MatchCase{"20011220", "20011221-", false},          //
    MatchCase{"20011221", "-20011221", true},           // upper bound
    MatchCase{"20011222", "-20011221", false},          //
    MatchCase{"20011221", "2001122-20011231", false},   // bad bound
    MatchCase{"20011221", "-", false},                  //
    MatchCase{"20011221  ", "20011221 ", true}
};

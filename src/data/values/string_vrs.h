// The string value element classes, one per text VR. They differ only in
// their constants (pad character, maximum value length, multiplicity and
// normalisation; see stringRulesFor), except for IS and DS, which read
// their values as numbers, and UI, which knows UID names.
//
// Every class is constructed from (tag, length) with no value yet and is
// copyable (deep copy). The factory newElementForTag creates them.
#pragma once

#include "data/values/string_base.h"

// One leaf class: the rules and identity of VR `Vr` on `Base`.
template <DcmEVR Vr, class Base>
class DcmStringLeaf : public Base {
public:
    DcmStringLeaf(const DcmTag& tag, uint32_t length) : Base(tag, length, stringRulesFor(Vr)) {}
    DcmEVR ident() const override { return Vr; }
};

class DcmValueAE : public DcmStringLeaf<EVR_AE, DcmStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
};
class DcmValueAS : public DcmStringLeaf<EVR_AS, DcmStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
};
class DcmValueCS : public DcmStringLeaf<EVR_CS, DcmStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
};
class DcmValueDA : public DcmStringLeaf<EVR_DA, DcmStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
};
class DcmValueDT : public DcmStringLeaf<EVR_DT, DcmStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
};
class DcmValueTM : public DcmStringLeaf<EVR_TM, DcmStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
};

class DcmValueDS : public DcmStringLeaf<EVR_DS, DcmStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
    // The normalised value at `position` scanned as "%lf"; "Corrupted Data"
    // (and `value` untouched) when it holds no number.
    Condition getFloat64At(double& value, uint32_t position) override;
};

class DcmValueIS : public DcmStringLeaf<EVR_IS, DcmStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
    // The normalised value at `position` scanned as "%ld" ('4x' gives 4);
    // "Corrupted Data" (and `value` untouched) when it holds no number.
    Condition getSint32At(int32_t& value, uint32_t position) override;
};

class DcmValueUI : public DcmStringLeaf<EVR_UI, DcmStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
    using DcmStringValue::putString;
    // "=Name" stores the UID of that name from the UID table (an unknown
    // name stores no value); any other text is stored as given.
    Condition putString(const char* value, size_t length) override;

protected:
    // "=" + the UID's name, or the UID in brackets; never cut.
    std::string printInfo(std::string_view text, bool showFullData) override;
};

class DcmValueLO : public DcmStringLeaf<EVR_LO, DcmCharsetStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
};
class DcmValueLT : public DcmStringLeaf<EVR_LT, DcmCharsetStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
};
class DcmValuePN : public DcmStringLeaf<EVR_PN, DcmCharsetStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
};
class DcmValueSH : public DcmStringLeaf<EVR_SH, DcmCharsetStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
};
class DcmValueST : public DcmStringLeaf<EVR_ST, DcmCharsetStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
};
class DcmValueUT : public DcmStringLeaf<EVR_UT, DcmCharsetStringValue> {
public:
    using DcmStringLeaf::DcmStringLeaf;
};

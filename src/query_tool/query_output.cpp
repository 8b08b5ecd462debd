/*
 * Shows query results in the chosen output mode. ResponsePrinter receives each response through
 * pending while the find runs, and the summary once through final. For JSON, pending first has
 * convertToUtf8 rewrite the texts of the dataset in place, then writes it into a line buffer that
 * is reused. Warnings go out as error lines, apart from the responses.
 */
#include "query_tool/query_output.h"

#include <memory>

#include "data/dictionary/tag_keys.h"
#include "data/json/json_dataset.h"
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/tree/sequence.h"
#include "foundation/console.h"
#include "worklist/worklist_charset.h"

namespace {

bool isCharsetText(DcmEVR vr) {
    return vr == EVR_LO || vr == EVR_LT || vr == EVR_PN || vr == EVR_SH || vr == EVR_ST || vr == EVR_UT;
}

// Converts every text subject to the character set, in the item and its
// sequences; false when one is not valid in it.
bool convertTexts(DcmItem& item, worklist::Utf8Converter& converter, std::string& scratch) {
    for (uint32_t n = 0; n < item.childCount(); ++n) {
        DcmElement* element = item.child(n);
        if (auto* sequence = dynamic_cast<DcmSequenceOfItems*>(element)) {
            for (uint32_t k = 0; k < sequence->itemCount(); ++k)
                if (!convertTexts(*sequence->itemAt(k), converter, scratch)) return false;
            continue;
        }
        if (!isCharsetText(element->ident())) continue;
        char* text = nullptr;
        // An element without readable text is passed over and does not count as a text that cannot
        // be decoded.
        if (element->getCString(text).bad() || text == nullptr) continue;
        if (!converter.convert(text, scratch)) return false;
        if (element->putString(scratch.data(), scratch.size()).bad()) return false;
    }
    return true;
}

}  // namespace

// Returns true both when the texts were converted and when there was nothing to do, as with a
// missing or unreadable character set; false means a warning is due.
bool convertToUtf8(DcmDataset& dataset) {
    DcmElement* charsetElement = nullptr;
    for (uint32_t n = 0; n < dataset.childCount(); ++n)
        if (dataset.child(n)->tag().key() == DCM_SpecificCharacterSet) charsetElement = dataset.child(n);
    if (charsetElement == nullptr) return true;
    char* name = nullptr;
    if (charsetElement->getCString(name).bad() || name == nullptr) return true;
    const worklist::Charset charset = worklist::charsetOf(name);
    // Only these two kinds go through the converter; a dataset of another kind stays untouched,
    // including its character set name.
    if (charset.kind != worklist::CharsetKind::Latin1 && charset.kind != worklist::CharsetKind::Other) return true;
    worklist::Utf8Converter converter(charset.iconvName);
    std::string scratch;
    if (!converter.usable() || !convertTexts(dataset, converter, scratch)) return false;
    // The name changes last: if it came first, a failed conversion would leave a dataset that
    // claims UTF-8 over texts still in the old set.
    return charsetElement->putString("ISO_IR 192").good();
}

// A success with one pending response gives "Final status: 0x0000 Success, 1 response"; zero takes
// the plural. The comment and the element list add a line each only when they are not empty.
std::string finalStatusText(const FindSummary& summary) {
    std::string text = "Final status: " + statusLine(summary.finalStatus) + ", " +
                       std::to_string(summary.pendingResponses) +
                       (summary.pendingResponses == 1 ? " response\n" : " responses\n");
    if (!summary.errorComment.empty()) text += "Error comment: " + summary.errorComment + "\n";
    if (!summary.offendingElements.empty()) {
        text += "Offending elements:";
        for (DcmTagId tag : summary.offendingElements) text += " " + tag.toString();
        text += "\n";
    }
    return text;
}

// In JSON mode every call writes exactly one line, so the number of lines equals the number of
// responses; a missing or unwritable dataset becomes an empty object.
void ResponsePrinter::pending(uint32_t number, uint16_t status, DcmDataset* identifier) {
    switch (output_) {
        case QueryOutput::Quiet: return;
        case QueryOutput::Json: {
            line_.clear();
            if (identifier == nullptr) {
                line_ = "{}";
            } else {
                // A failed conversion only warns, and the response is still written from the
                // dataset as the conversion left it.
                if (!convertToUtf8(*identifier))
                    errorLine("warning: response " + std::to_string(number) +
                              " holds text its character set cannot decode; written as it is");
                Condition cond = writeJsonDataset(*identifier, line_);
                if (cond.bad()) {
                    errorLine("warning: response " + std::to_string(number) + " cannot be written as JSON: " +
                              cond.text());
                    // Replaces whatever the failed writer may have put into the line.
                    line_ = "{}";
                }
            }
            line_ += '\n';
            outputText(line_);
            return;
        }
        case QueryOutput::Dump: {
            ConsoleGuard out(ConsoleChannel::Output);
            out << "Response " << number << ": " << statusLine(status) << "\n";
            if (identifier != nullptr) identifier->print(out.stream(), true, 0, nullptr, nullptr);
            out << "\n";
            return;
        }
    }
}

// In quiet mode pending prints nothing, so this count is all that standard output gets; a bad
// status still shows in the error line and exit code that runFind produces.
void ResponsePrinter::final(const FindSummary& summary) {
    switch (output_) {
        case QueryOutput::Quiet: outputLine(std::to_string(summary.pendingResponses)); return;
        case QueryOutput::Json: errorText(finalStatusText(summary)); return;
        case QueryOutput::Dump: outputText(finalStatusText(summary)); return;
    }
}

#include "query_tool/query_output.h"

#include "data/json/json_dataset.h"
#include "data/tree/dataset.h"
#include "foundation/console.h"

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

void ResponsePrinter::pending(uint32_t number, uint16_t status, DcmDataset* identifier) {
    switch (output_) {
        case QueryOutput::Quiet: return;
        case QueryOutput::Json: {
            line_.clear();
            if (identifier == nullptr) {
                line_ = "{}";
            } else {
                Condition cond = writeJsonDataset(*identifier, line_);
                if (cond.bad()) {
                    errorLine("warning: response " + std::to_string(number) + " cannot be written as JSON: " +
                              cond.text());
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

void ResponsePrinter::final(const FindSummary& summary) {
    switch (output_) {
        case QueryOutput::Quiet: outputLine(std::to_string(summary.pendingResponses)); return;
        case QueryOutput::Json: errorText(finalStatusText(summary)); return;
        case QueryOutput::Dump: outputText(finalStatusText(summary)); return;
    }
}

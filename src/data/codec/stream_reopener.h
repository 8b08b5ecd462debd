// DcmStreamReopener: opens fresh streams on the source of another stream.
//
// A deferred element value (a large value left in its file until asked
// for) keeps a reopener and the value's offset, so that it can be loaded
// long after the stream that read the dataset is gone. Reopeners are small
// immutable values: clone() copies one, open() may be called many times.
// Ownership: open() and clone() results belong to the caller.
#pragma once

#include <memory>
#include <string>

class DcmByteStream;

class DcmStreamReopener {
public:
    virtual ~DcmStreamReopener();
    // A new stream, or null when it cannot be opened.
    virtual std::unique_ptr<DcmByteStream> open() const = 0;
    virtual std::unique_ptr<DcmStreamReopener> clone() const = 0;
};

// Reopens a file by name with the modes of the stream that made it.
class DcmFileStreamReopener final : public DcmStreamReopener {
public:
    DcmFileStreamReopener(std::string fileName, bool readMode, bool randomAccess)
        : fileName_(std::move(fileName)), readMode_(readMode), randomAccess_(randomAccess) {}
    // A new DcmFileByteStream when it opens with status "Normal", else null.
    std::unique_ptr<DcmByteStream> open() const override;
    std::unique_ptr<DcmStreamReopener> clone() const override;
    const std::string& fileName() const { return fileName_; }

private:
    std::string fileName_;
    bool readMode_;
    bool randomAccess_;
};

// Pixel data (7fe0,0010), a raw value (DcmValueOX, ox.h).
//
// DcmPixelDataElement keeps its value in one or more representations: the
// plain (unencapsulated) value in the element's own buffer, and one pixel
// sequence per encapsulated transfer syntax it was read or stored in. There
// is no codec, so a representation is never computed from another: a file
// read in JPEG Baseline can be written in JPEG Baseline only, and a plain
// value cannot be written into an encapsulated syntax ("Pixel
// representation not found").
//
// Ownership: the element owns its representations and their pixel
// sequences; putOriginalRepresentation() takes ownership of the sequence.
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "data/values/ox.h"

class DcmPixelSequence;

// Codec settings of an encapsulated representation. The system has no
// codec: the parameters are only compared, to tell representations apart.
class DcmRepresentationParameter {
public:
    virtual ~DcmRepresentationParameter();
    virtual std::unique_ptr<DcmRepresentationParameter> clone() const = 0;
    virtual bool equals(const DcmRepresentationParameter& other) const = 0;
};

class DcmPixelDataElement : public DcmValueOX {
public:
    DcmPixelDataElement(const DcmTag& tag, uint32_t length);
    // Copies every representation with a copy of its pixel sequence.
    DcmPixelDataElement(const DcmPixelDataElement& other);
    ~DcmPixelDataElement() override;

    DcmEVR ident() const override { return EVR_PixelData; }
    Condition setVR(DcmEVR vr) override;
    // A plain value drops every encapsulated representation.
    Condition putUint8Values(const uint8_t* values, uint32_t count) override;
    Condition putUint16Values(const uint16_t* values, uint32_t count) override;
    // Encapsulated syntaxes need a conforming representation, the others
    // the plain value.
    bool canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) override;
    uint32_t encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    uint32_t valueLength(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    Condition read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                   uint32_t maxReadLength) override;
    Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    Condition writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                LengthEncoding lengthEncoding) override;
    void beginTransfer() override;
    void endTransfer() override;
    Condition loadValues() override;
    // The current encapsulated representation prints as its pixel
    // sequence; a plain value as OB/OW, or into a raw file when
    // pixelFileName is given.
    void print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
               uint32_t* pixelCounter) override;

    // Stores an encapsulated representation (replacing one equal in syntax
    // and parameters) and makes it current. `xfer` must be encapsulated and
    // `sequence` non-null, else "Illegal Call, perhaps wrong parameters".
    Condition putOriginalRepresentation(TransferSyntaxId xfer, std::unique_ptr<DcmRepresentationParameter> parameters,
                                        std::unique_ptr<DcmPixelSequence> sequence);
    // The pixel sequence of the conforming representation for `xfer`, or
    // null and "Pixel representation not found".
    Condition getEncapsulatedRepresentation(TransferSyntaxId xfer, const DcmRepresentationParameter* parameters,
                                            DcmPixelSequence*& sequence);
    // An unencapsulated value exists.
    bool hasPlainValue() const { return hasPlainValue_; }
    // The syntax of the current representation; Unknown for the plain value.
    TransferSyntaxId currentTransferSyntax() const;

private:
    struct Representation {
        TransferSyntaxId xfer;
        std::unique_ptr<DcmRepresentationParameter> parameters;
        std::unique_ptr<DcmPixelSequence> sequence;
    };
    static constexpr size_t kPlain = static_cast<size_t>(-1);  // the end position: the plain value

    // Index of the conforming representation, or kPlain.
    size_t findConforming(TransferSyntaxId xfer, const DcmRepresentationParameter* parameters) const;
    // Inserts sorted by syntax, replacing an equal entry; returns its index.
    size_t insertRepresentation(Representation entry);
    void dropRepresentations();
    Condition writePixels(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                          bool signature);

    std::vector<Representation> representations_;
    size_t readEntry_ = kPlain;
    size_t activeEntry_ = kPlain;
    bool hasPlainValue_ = false;
    DcmEVR plainVR_;
    DcmPixelSequence* pixelSequenceForWrite_ = nullptr;
};

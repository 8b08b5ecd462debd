/*
 * Gives the nodes of a dataset tree their shared behaviour: the dump line, the encoded element
 * header, the transfer state and the depth-first walk. Derived classes build on these pieces:
 * printLine() and writeHeader() work from the node's own tag and length, while walkTree() drives
 * the virtual nextChild() and isLeafNode() of whatever nodes lie on the caller's stack. The
 * remaining methods are defaults for a node without children, which finds nothing below itself and
 * refuses a VR change.
 */
#include "data/tree/object.h"

#include <cstdio>

#include "data/codec/byte_stream.h"
#include "data/codec/codec.h"
#include "foundation/console.h"

DcmObject::~DcmObject() = default;

// Level 0 and level 1 both print without indentation; level 3 gets eight spaces.
void DcmObject::printLine(std::ostream& out, bool showFullData, int level, const DcmTag& tag, uint32_t length,
                          std::string_view info) {
    for (int i = 1; i < level; ++i) out << "    ";
    char buffer[128];
    const unsigned long vm = valueMultiplicity();
    if (info.size() <= 38) {
        // The precision argument bounds the read, since a string_view need not end in a null
        // character.
        std::snprintf(buffer, sizeof buffer, "(%4.4x,%4.4x) %-5.5s %-38.*s #%6lu,%3lu", tag.group(), tag.element(),
                      tag.vr().vrName(), int(info.size()), info.data(), (unsigned long)length, vm);
        out << buffer;
    } else {
        std::snprintf(buffer, sizeof buffer, "(%4.4x,%4.4x) %-5.5s ", tag.group(), tag.element(), tag.vr().vrName());
        out << buffer;
        // Text of 39 to 79 characters is printed whole and pushes the later columns right. From 80
        // on, the first 70 characters and "..." stand in for it unless full data is asked for.
        if (!showFullData && info.size() >= 80) {
            out << info.substr(0, 70) << "...";
        } else {
            out << info;
        }
        std::snprintf(buffer, sizeof buffer, " #%6lu,%3lu", (unsigned long)length, vm);
        out << buffer;
    }
    out << "  " << tag.tagName() << '\n';
    out.flush();
}

void DcmObject::printLine(std::ostream& out, bool showFullData, int level, std::string_view info) {
    printLine(out, showFullData, level, tag_, length_, info);
}

Condition DcmObject::writeHeader(DcmByteStream& stream, TransferSyntaxId xfer, uint32_t& bytesWritten) {
    bytesWritten = 0;
    if (stream.status().bad()) return stream.status();
    TransferSyntaxInfo info(xfer);
    const ByteOrder order = info.byteOrder();
    if (order == ByteOrder::Unknown) return EC_IllegalCall;
    // Twelve bytes fit the longest form: tag 4, VR name 2, reserved 2, length 4. The short
    // explicit form takes 4 + 2 + 2 = 8, the implicit one 4 + 4 = 8.
    uint8_t header[12];
    encode16(header, tag_.group(), order);
    encode16(header + 2, tag_.element(), order);
    uint32_t size = 4;
    if (info.explicitVR()) {
        // The name and the width of the length field must come from the same converted VR, because
        // a reader derives the width from the name it finds.
        const DcmVrType vr(tag_.vr().validEVR());
        const char* name = vr.vrName();
        header[4] = uint8_t(name[0]);
        header[5] = uint8_t(name[1]);
        if (vr.usesExtendedLength()) {
            header[6] = header[7] = 0;
            encode32(header + 8, length_, order);
            size = 12;
        } else {
            // A 16-bit field cannot hold more; writing the low bits would
            // corrupt the stream, so such values are refused.
            if (length_ > 0xffff) {
                errorLine("Error: DcmObject::writeHeader(): value of " + tag_.toString() + " is " +
                                 std::to_string(length_) + " bytes long, too long for a 16-bit length field");
                return EC_IllegalCall;
            }
            encode16(header + 6, uint16_t(length_), order);
            size = 8;
        }
    } else {
        encode32(header + 4, length_, order);
        size = 8;
    }
    stream.writeBytes(header, size);
    // The count is the stream's own, not `size`. The refusals above return before anything is
    // written and leave it 0.
    bytesWritten = stream.lastCount();
    return stream.status();
}

DcmObject* DcmObject::nextChild(const DcmObject*) { return nullptr; }

void DcmObject::beginTransfer() {
    transferState_ = TransferState::Init;
    transferredBytes_ = 0;
}

void DcmObject::endTransfer() { transferState_ = TransferState::NotInitialized; }

Condition DcmObject::setVR(DcmEVR) { return EC_IllegalCall; }

bool DcmObject::isSignable() const { return tag_.isSignable(); }

bool DcmObject::containsUnknownVR() const { return tag_.isUnknownVR(); }

Condition DcmObject::nextInTree(DcmSearchStack&, bool) { return EC_TagNotFound; }

Condition DcmObject::findTag(DcmTagId, DcmSearchStack&, SearchMode, bool) { return EC_TagNotFound; }

// The node's own status is returned whether or not it was pushed.
Condition DcmObject::collectErrors(DcmSearchStack& stack) {
    if (lastStatus_ != EC_Normal) stack.push(this);
    return lastStatus_;
}

// The top of the stack is the node visited last and its ancestors lie below it. An empty stack
// starts at this object and enters its first child even when intoSub is false. For a container
// with leaves a and b, the stack goes from [this, a] to [this, b], and then the walk ends.
Condition DcmObject::walkTree(DcmSearchStack& stack, bool intoSub) {
    bool descend = intoSub;
    if (stack.empty()) {
        stack.push(this);
        descend = true;
    }
    DcmObject* current = stack.top();
    DcmObject* next = nullptr;
    if (current->isLeafNode() || !descend) {
        stack.pop();
        // The parent finds the sibling by the child just popped, so that child must still be in
        // the parent's list when the walk goes on.
        if (!stack.empty()) next = stack.top()->nextChild(current);
    } else {
        next = current->nextChild(nullptr);
    }
    if (next) {
        stack.push(next);
        return EC_Normal;
    }
    // Without intoSub the walk stays among siblings and does not climb.
    if (!intoSub) return EC_SequEnd;
    // Climb until some container has a child after the one we leave.
    while (!stack.empty()) {
        DcmObject* finished = stack.pop();
        // Whatever is left here is a childless container or an ancestor, so a leaf means the stack
        // does not describe a path in a tree.
        if (finished->isLeafNode()) return EC_IllegalCall;
        if (stack.empty()) break;
        next = stack.top()->nextChild(finished);
        if (next) {
            stack.push(next);
            return EC_Normal;
        }
    }
    // The stack is empty by now, so another call with it would start the walk over.
    return EC_TagNotFound;
}

Condition writeTag(DcmByteStream& stream, DcmTagId tag, TransferSyntaxId xfer) {
    const ByteOrder order = TransferSyntaxInfo(xfer).byteOrder();
    if (order == ByteOrder::Unknown) return EC_IllegalCall;
    uint8_t bytes[4];
    encode16(bytes, tag.group(), order);
    encode16(bytes + 2, tag.element(), order);
    stream.writeBytes(bytes, 4);
    return stream.status();
}

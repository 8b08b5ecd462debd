// DcmOverlayDataElement: Overlay Data, element 3000 of the overlay groups
// 6000-601e. A byte-or-word raw value (DcmValueOX) with its own class
// identity; it reads, writes and prints like any OB/OW value.
// Ownership and threads as DcmElement.
#pragma once

#include "data/values/ox.h"

class DcmOverlayDataElement : public DcmValueOX {
public:
    DcmOverlayDataElement(const DcmTag& tag, uint32_t length);
    DcmOverlayDataElement(const DcmOverlayDataElement& other) = default;
    ~DcmOverlayDataElement() override;

    DcmEVR ident() const override { return EVR_OverlayData; }
};

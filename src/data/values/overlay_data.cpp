/*
 * Defines the constructor and destructor, which add nothing to DcmValueOX.
 */
#include "data/values/overlay_data.h"

DcmOverlayDataElement::DcmOverlayDataElement(const DcmTag& tag, uint32_t length) : DcmValueOX(tag, length) {}

DcmOverlayDataElement::~DcmOverlayDataElement() = default;

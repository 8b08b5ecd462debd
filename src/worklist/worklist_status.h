// The DIMSE statuses a worklist find can end or continue with. The worklist
// layer does not see the network's table (net/dimse_find.h); the program,
// which sees both, checks at compile time that they agree (app/service.cpp).
#pragma once

#include <cstdint>

namespace WorklistStatus {

constexpr uint16_t Success = 0x0000;         // no more matches (final)
constexpr uint16_t Pending = 0xFF00;         // a response identifier follows
constexpr uint16_t PendingWarning = 0xFF01;  // pending, query held unsupported keys
constexpr uint16_t Cancelled = 0xFE00;       // cancelled by the requester (final)
constexpr uint16_t OutOfResources = 0xA700;  // directory missing, or answer cap reached (final)
constexpr uint16_t InvalidQuery = 0xA900;    // identifier does not match the SOP class (final)
constexpr uint16_t UnableToProcess = 0xC000; // a worklist file was unusable (final)

// Pending statuses have the high byte 0xFF.
constexpr bool isPending(uint16_t status) { return (status & 0xFF00) == 0xFF00; }

}  // namespace WorklistStatus

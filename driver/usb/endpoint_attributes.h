// Classification of a standard endpoint descriptor's bmAttributes: transfer type (bits 1..0),
// synchronisation type (bits 3..2) and usage type (bits 5..4), with the names the traces use.
#pragma once

#include "kernel_platform.h"

enum class EndpointUsage : UCHAR { kData = 0, kFeedback = 1, kImplicitFeedbackData = 2, kReserved = 3 };

inline UCHAR EndpointTransferType(UCHAR attributes) { return attributes & 0x03; }
inline UCHAR EndpointSyncType(UCHAR attributes) { return (attributes >> 2) & 0x03; }
constexpr UCHAR kEndpointSyncAsynchronous = 1;
inline EndpointUsage EndpointUsageType(UCHAR attributes) { return EndpointUsage((attributes >> 4) & 0x03); }

// Carries audio: usage "Data" or "ImplicitFeedbackData" (bit 4 clear).
inline bool IsDataEndpoint(UCHAR attributes) { return (attributes & 0x10) == 0; }
inline bool IsFeedbackEndpoint(UCHAR attributes) { return EndpointUsageType(attributes) == EndpointUsage::kFeedback; }

// "Control", "Isochronous", "Bulk", "Interrupt".
const char* EndpointTransferTypeName(UCHAR attributes);
// "NoSync", "Asynchronous", "Adaptive", "Synchronous".
const char* EndpointSyncTypeName(UCHAR attributes);
// "Data", "Feedback", "ImplicitFeedbackData", "Reserved".
const char* EndpointUsageTypeName(UCHAR attributes);

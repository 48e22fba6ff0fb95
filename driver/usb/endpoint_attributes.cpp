/*
 * Turns each two-bit field of bmAttributes into its trace name by indexing a four-entry table; the
 * accessors mask every field to 0..3, so any attribute byte selects a valid entry.
 */
#include "endpoint_attributes.h"

namespace {

const char* const kTransferTypeNames[4] = {"Control", "Isochronous", "Bulk", "Interrupt"};
const char* const kSyncTypeNames[4] = {"NoSync", "Asynchronous", "Adaptive", "Synchronous"};
const char* const kUsageTypeNames[4] = {"Data", "Feedback", "ImplicitFeedbackData", "Reserved"};

}  // namespace

const char* EndpointTransferTypeName(UCHAR attributes) {
    return kTransferTypeNames[EndpointTransferType(attributes)];
}

const char* EndpointSyncTypeName(UCHAR attributes) { return kSyncTypeNames[EndpointSyncType(attributes)]; }

const char* EndpointUsageTypeName(UCHAR attributes) {
    return kUsageTypeNames[UCHAR(EndpointUsageType(attributes))];
}

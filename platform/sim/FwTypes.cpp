/*
 * Turns status and response codes into text for messages, and folds a node's response code into
 * the status that a transaction ends with.
 */
#include "FwTypes.h"

namespace platform::sim {

const char* toString(FwStatus status) {
    switch (status) {
        case FwStatus::Complete: return "complete";
        case FwStatus::Timeout: return "timeout";
        case FwStatus::AddressError: return "address error";
        case FwStatus::TypeError: return "type error";
        case FwStatus::DataError: return "data error";
        case FwStatus::ConflictError: return "conflict error";
        case FwStatus::BusReset: return "bus reset";
        case FwStatus::NoNode: return "no node";
        case FwStatus::InvalidArgument: return "invalid argument";
    }
    // With no default case, compilers that check enum switches can point out a new enumerator left
    // out above; this line catches a number cast to the enum that matches none.
    return "unknown";
}

const char* toString(FwResponse response) {
    switch (response) {
        case FwResponse::Complete: return "complete";
        case FwResponse::ConflictError: return "conflict error";
        case FwResponse::DataError: return "data error";
        case FwResponse::TypeError: return "type error";
        case FwResponse::AddressError: return "address error";
        case FwResponse::NoResponse: return "no response";
    }
    return "unknown";
}

// A swallowed request has no answer to report, so NoResponse becomes Timeout; the other listed
// codes keep their meaning.
FwStatus statusOf(FwResponse response) {
    switch (response) {
        case FwResponse::Complete: return FwStatus::Complete;
        case FwResponse::ConflictError: return FwStatus::ConflictError;
        case FwResponse::DataError: return FwStatus::DataError;
        case FwResponse::TypeError: return FwStatus::TypeError;
        case FwResponse::AddressError: return FwStatus::AddressError;
        case FwResponse::NoResponse: return FwStatus::Timeout;
    }
    // A code outside the enum counts as bad data, never as success.
    return FwStatus::DataError;
}

}  // namespace platform::sim

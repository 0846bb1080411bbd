/*
 * Maps each outcome to a string literal, so the returned view stays valid for the whole run.
 */
#include "upload_outcome.h"

std::string_view OutcomeName(TOutcome outcome)
{
    switch (outcome) {
    case TOutcome::Pending: return "pending";
    case TOutcome::Ok: return "ok";
    case TOutcome::NoContact: return "no-contact";
    case TOutcome::SectorFailed: return "sector-failed";
    case TOutcome::ChecksumFailed: return "checksum-failed";
    case TOutcome::PortError: return "port-error";
    case TOutcome::PortLost: return "port-lost";
    case TOutcome::Cancelled: return "cancelled";
    }
    // Reached by a value that matches no enumerator.
    return "pending";
}

// What came of one command - contact, then the transfer - as a record that
// the protocol fills while the command runs, and every front end reads when
// it has ended: the CLI's summary table, and whatever reports uploads later.
// Outcomes travel as this record, never as log text; the German log lines
// are for the people at the device.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device_link.h"

enum class TOutcome {
    Pending,         // no verdict (yet): the command has not ended, or ended on an error of its caller
    Ok,              // the device confirmed the checksum
    NoContact,       // no "OK" in 1000 attempts
    SectorFailed,    // no acknowledgement before Sector
    ChecksumFailed,  // every sector sent; no echo, or a wrong one
    PortError,       // the port could not be opened or used (Error says why)
    PortLost,        // the port went away after it was opened (Error says why)
    Cancelled,       // stopped by the user before Sector (0: before the transfer)
};

// The outcome's name for machines and logs: "ok", "no-contact",
// "sector-failed", "checksum-failed", "port-error", "port-lost", "cancelled"
// ("pending" before there is one).
std::string_view OutcomeName(TOutcome outcome);

struct TUploadOutcome {
    TOutcome Kind = TOutcome::Pending;
    // The sector the transfer stopped before: the one whose acknowledgement
    // did not come, or that was being sent or awaited when the port failed
    // or the user cancelled; the last sector (492) once all were sent. 0
    // while the transfer has not started.
    int Sector = 0;
    // Image bytes handed to the port (the start byte not counted).
    std::size_t BytesSent = 0;
    // The 8-bit sum of the image bytes over the range sent, known from the
    // start of the transfer on, however early it stopped.
    std::optional<std::uint8_t> Checksum;
    // From the open of the port to the outcome, on the link's clock.
    std::chrono::milliseconds Duration{0};
    // The message of the error that ended the command (PortError, PortLost,
    // Cancelled); empty otherwise. Only shown: decisions go by ErrorKind.
    std::string Error;
    // The kind of the link's error (PortError, PortLost); nullopt otherwise.
    std::optional<TLinkErrorKind> ErrorKind;
};

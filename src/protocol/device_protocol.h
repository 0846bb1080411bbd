// The device protocol: the connection handshake and the firmware transfer.
// Written against TDeviceLink and an observer, so the window, the command-line
// flasher and the tests all run this one implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device_link.h"
#include "upload_outcome.h"

class TFirmwareImage;

// Where the transfer stands, for progress displays.
struct TTransferProgress {
    int Sector = 0;              // sector let go by the last acknowledgement (5..492); 0 before the first
    std::size_t BytesQueued = 0; // image bytes handed to the link so far (0..62592)
    std::size_t BytesTotal = 0;  // image bytes of a complete transfer (62592)
};

// Receives what the protocol has to say. Log lines are UTF-8 text.
class TProtocolObserver {
public:
    virtual ~TProtocolObserver() = default;
    // One line of the log; it becomes the new last line.
    virtual void AddLog(std::string_view line) = 0;
    // The "Sektor NNN OK" line of an acknowledged sector (488 in a complete
    // transfer, each followed by OnProgress). A front end whose progress
    // display already says as much may leave them out; by default each is
    // one more log line. Every other line comes through AddLog.
    virtual void AddSectorOkLog(std::string_view line) { AddLog(line); }
    // Let the front end handle its pending events once (after each acknowledged sector).
    virtual void ProcessEvents() {}
    // Progress of the transfer: once before the start byte, after each
    // acknowledged sector (before the sector is sent) and once when every
    // sector has been queued (Sector 492, BytesQueued 62592).
    virtual void OnProgress(const TTransferProgress& /*progress*/) {}
    // Contact request `attempt` (from 1) of `attempts` is about to go out;
    // the port is open by then.
    virtual void OnContactAttempt(int /*attempt*/, int /*attempts*/) {}
    // The device has answered: contact is made (its log line follows).
    virtual void OnContact() {}
};

// The checksum the device echoes: the 8-bit sum of the image bytes sent
// (offsets 0x200 to the end offset); the start byte is not part of it.
std::uint8_t ImageChecksum(const TFirmwareImage& image);

class TDeviceProtocol {
public:
    TDeviceProtocol(TDeviceLink& link, TProtocolObserver& observer);

    // Opens the port and makes contact: up to 1000 attempts of "US" and a
    // one-tick wait for "OK" (any letter case). false when contact was made,
    // true when it was not. Starts a new outcome record.
    bool ConnectDevice();

    // Sends the start byte and image offsets 0x200..0xF67F in 128-byte sectors,
    // each after the device's "K", then has the device echo the 8-bit checksum.
    // Input received before the start byte, and before each later sector, is
    // discarded, so only a "K" sent after the previous sector counts.
    // The image must hold data (std::logic_error otherwise, before any byte):
    // an image nothing was written to is no firmware.
    void SendRom(const TFirmwareImage& image);

    // What came of the command so far; final once ConnectDevice gave true,
    // SendRom returned, or either let an error out. Errors of the link
    // (TLinkError, TPortLost, TCommandCancelled) pass out unhandled, as the
    // front ends show them as they are, and are recorded here on their way;
    // the log keeps the lines written so far.
    const TUploadOutcome& Outcome() const { return Outcome_; }

private:
    // Runs `step`; an error of the link that comes out of it ends the
    // outcome (PortLost, PortError or Cancelled) and passes on.
    template <typename TStep>
    auto Recorded(TStep&& step) -> decltype(step());
    void Transfer(const TFirmwareImage& image);
    void Finish(TOutcome kind, std::string error = {});

    TDeviceLink& Link_;
    TProtocolObserver& Observer_;
    TUploadOutcome Outcome_;
    std::int64_t StartMs_ = 0;   // the open of the port, on the link's clock
};

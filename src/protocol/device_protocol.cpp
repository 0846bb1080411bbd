#include "device_protocol.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "Hexfiletorom.h"
#include "link_core.h"
#include "wire_format.h"

namespace {

static_assert(std::chrono::duration_cast<std::chrono::milliseconds>(wire::TTicks{1}) == kTickLength,
              "the wire format counts in the link's ticks");
static_assert(THexFileToInt::kRomSize == wire::kRomSize && THexFileToInt::kImageSize == wire::kImageSize &&
                  THexFileToInt::kPreset == wire::kErasedByte,
              "the image is the device's ROM");

// Both waits let the front end keep painting and taking input while the
// device thinks.
constexpr bool kResponsive = true;
// The device's reply and acknowledgement come in either letter case; the
// echo is a raw byte, and only the identical value counts.
constexpr bool kReplyIgnoresCase = true;
constexpr bool kAckIgnoresCase = true;
constexpr bool kEchoIgnoresCase = false;

std::string SectorLine(int sector, const char* verdict)
{
    char line[32];
    std::snprintf(line, sizeof line, "Sektor %03d %s", sector, verdict);
    return line;
}

} // namespace

TDeviceProtocol::TDeviceProtocol(TDeviceLink& link, TProtocolObserver& observer)
    : Link_(link), Observer_(observer)
{
}

bool TDeviceProtocol::ConnectDevice()
{
    Result_ = TOutcome::None;
    // The device answers each "US" as soon as its boot loader runs. An open
    // error ends the command here: nothing logged, nothing sent.
    Link_.SetOpen(true);

    // The handshake never clears input: a reply that was still on its way
    // from an earlier request (or an earlier command) counts for the attempt
    // whose wait sees it, and a reply split across two waits is lost. A stale
    // "OK" only says that a boot loader is listening, which is still true.
    for (int attempt = 0; attempt < wire::kContactAttempts; ++attempt) {
        Link_.PutString(wire::kContactRequest);
        if (Link_.WaitForString(wire::kContactReply, wire::kContactReplyTimeout.count(), kResponsive,
                                kReplyIgnoresCase)) {
            Observer_.AddLog("Verbindung mit Vessaro");
            return false;
        }
    }
    Observer_.AddLog("TimeOut, keine Verbindung");
    Result_ = TOutcome::NoContact;
    return true;
}

void TDeviceProtocol::SendRom(const THexFileToInt& image)
{
    Result_ = TOutcome::None;
    // An image without a file answers -100 for every offset; sending that
    // would fill the device with garbage. The front ends always load first.
    if (image.GetByte(wire::kFirstOffset) == THexFileToInt::kNoFile)
        throw std::logic_error("SendRom called with an image that holds no file");

    TTransferProgress progress{0, 0, wire::kBytesPerTransfer};
    Observer_.OnProgress(progress);

    // Every byte received before the start byte and before each later sector
    // is dropped. Without that, a byte left over from the handshake's reply
    // or from a device that acknowledges twice would satisfy the next wait:
    // the next sector would go before the device asked for it (a device that
    // cannot listen while it writes flash loses it, and sectors sent ahead
    // pile up in the output queue), and a surplus "K" would stand in for the
    // echo of a checksum 75.
    //
    // What no drop can remove, because the line carries no framing: a
    // surplus byte that arrives after the drop (the second "K" of a device
    // that pauses between its two) still releases one sector early; and a
    // device that acknowledges the last sector, or sends a stream of bytes,
    // can hit the one-byte echo by chance. There is no drop before the echo
    // wait: the echo may come as soon as the last sector is in, before the
    // tool gets to it.
    //
    // The checksum is the 8-bit sum of the image bytes sent; the start byte
    // is not part of it.
    std::uint8_t checksum = 0;
    Link_.DiscardInput();
    Link_.PutChar(wire::kStartByte);
    for (std::uint32_t offset = wire::kFirstOffset; offset < wire::kEndOffset; ++offset) {
        if (offset % wire::kSectorSize == 0 && offset != wire::kFirstOffset) {
            const int sector = static_cast<int>(offset / wire::kSectorSize);
            if (!Link_.WaitForString(wire::kSectorAck, wire::kSectorAckTimeout.count(), kResponsive, kAckIgnoresCase)) {
                // No retry and nothing sent to the device: the next SendFile
                // starts again with the handshake.
                Observer_.AddLog(SectorLine(sector, "FEHLER"));
                Result_ = TOutcome::SectorFailed;
                return;
            }
            Observer_.AddLog(SectorLine(sector, "OK"));
            progress.Sector = sector;
            progress.BytesQueued = offset - wire::kFirstOffset;
            Observer_.OnProgress(progress);
            Observer_.ProcessEvents();
            // Only what the device sends from here on may ask for the next sector.
            Link_.DiscardInput();
        }
        // One put per byte: the output queue takes at most 129 bytes between
        // two waits, far below its 4096.
        const auto byte = static_cast<std::uint8_t>(image.GetByte(static_cast<int>(offset)));
        Link_.PutChar(byte);
        checksum = static_cast<std::uint8_t>(checksum + byte);
    }
    progress.BytesQueued = wire::kBytesPerTransfer;
    Observer_.OnProgress(progress);

    Observer_.AddLog(std::to_string(checksum));
    const std::string echo(1, static_cast<char>(checksum)); // 0x00 is a valid echo too
    if (Link_.WaitForString(echo, wire::kChecksumEchoTimeout.count(), kResponsive, kEchoIgnoresCase)) {
        Observer_.AddLog("Prüfsumme OK");
        Result_ = TOutcome::ChecksumOk;
    } else {
        Observer_.AddLog("Prüfsumme Fehler");
        Result_ = TOutcome::ChecksumFailed;
    }
}

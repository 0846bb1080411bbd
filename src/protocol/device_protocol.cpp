#include "device_protocol.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ratio>
#include <stdexcept>
#include <string>

#include "Hexfiletorom.h"
#include "link_core.h"

namespace {

// The link counts its time-outs in ticks of 55 ms; writing them as durations
// of this unit keeps the real length next to each number.
using TTicks = std::chrono::duration<int, std::ratio<55, 1000>>;
static_assert(std::chrono::duration_cast<std::chrono::milliseconds>(TTicks{1}) == kTickLength);

// Both waits let the front end keep painting and taking input while the
// device thinks.
constexpr bool kResponsive = true;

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
    // The device answers each "US" with "OK", in either letter case, as soon
    // as its boot loader runs; it may be switched on only after the upload
    // was started, so we keep asking for about a minute (1000 x 55..110 ms).
    constexpr int kHandshakeAttempts = 1000;
    constexpr std::string_view kContactRequest = "US";
    constexpr std::string_view kContactReply = "OK";
    constexpr TTicks kContactReplyTimeout{1};
    constexpr bool kReplyIgnoresCase = true;

    Result_ = TOutcome::None;
    // An open error ends the command here: nothing logged, nothing sent.
    Link_.SetOpen(true);

    // The handshake never clears input: a reply that was still on its way
    // from an earlier request (or an earlier command) counts for the attempt
    // whose wait sees it, and a reply split across two waits is lost. A stale
    // "OK" only says that a boot loader is listening, which is still true.
    for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
        Link_.PutString(kContactRequest);
        if (Link_.WaitForString(kContactReply, kContactReplyTimeout.count(), kResponsive,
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
    // The boot loader owns the first 512 bytes and the last sector below the
    // ROM size, so only offsets 0x200..0xF67F are sent, in sectors of 128
    // bytes numbered by offset / 128 (4..492).
    constexpr std::uint32_t kFirstOffset = 0x200;
    constexpr std::uint32_t kEndOffset = 0xF680;
    constexpr std::uint32_t kSectorSize = 128;
    constexpr std::size_t kBytesTotal = kEndOffset - kFirstOffset;
    static_assert(kFirstOffset % kSectorSize == 0 && kEndOffset % kSectorSize == 0);
    static_assert(kBytesTotal == 62592);

    constexpr std::uint8_t kStartByte = 'O';
    // The device writes each sector to flash before it says "K" (or "k");
    // 50 ticks (2.75..2.805 s) cover that plus the sector's 133 ms on the line.
    constexpr std::string_view kSectorAck = "K";
    constexpr TTicks kSectorAckTimeout{50};
    constexpr bool kAckIgnoresCase = true;
    // The echo is a raw byte: only the identical value counts.
    constexpr TTicks kChecksumEchoTimeout{100};
    constexpr bool kEchoIgnoresCase = false;

    Result_ = TOutcome::None;
    // An image without a file answers -100 for every offset; sending that
    // would fill the device with garbage. The front ends always load first.
    if (image.GetByte(kFirstOffset) == THexFileToInt::kNoFile)
        throw std::logic_error("SendRom called with an image that holds no file");

    TTransferProgress progress{0, 0, kBytesTotal};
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
    Link_.PutChar(kStartByte);
    for (std::uint32_t offset = kFirstOffset; offset < kEndOffset; ++offset) {
        if (offset % kSectorSize == 0 && offset != kFirstOffset) {
            const int sector = static_cast<int>(offset / kSectorSize);
            if (!Link_.WaitForString(kSectorAck, kSectorAckTimeout.count(), kResponsive,
                                     kAckIgnoresCase)) {
                // No retry and nothing sent to the device: the next SendFile
                // starts again with the handshake.
                Observer_.AddLog(SectorLine(sector, "FEHLER"));
                Result_ = TOutcome::SectorFailed;
                return;
            }
            Observer_.AddLog(SectorLine(sector, "OK"));
            progress.Sector = sector;
            progress.BytesQueued = offset - kFirstOffset;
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
    progress.BytesQueued = kBytesTotal;
    Observer_.OnProgress(progress);

    Observer_.AddLog(std::to_string(checksum));
    const std::string echo(1, static_cast<char>(checksum)); // 0x00 is a valid echo too
    if (Link_.WaitForString(echo, kChecksumEchoTimeout.count(), kResponsive, kEchoIgnoresCase)) {
        Observer_.AddLog("Prüfsumme OK");
        Result_ = TOutcome::ChecksumOk;
    } else {
        Observer_.AddLog("Prüfsumme Fehler");
        Result_ = TOutcome::ChecksumFailed;
    }
}

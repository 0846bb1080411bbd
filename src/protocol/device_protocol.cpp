#include "device_protocol.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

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

std::uint8_t ImageChecksum(const THexFileToInt& image)
{
    std::uint8_t checksum = 0;
    for (std::uint32_t offset = wire::kFirstOffset; offset < wire::kEndOffset; ++offset)
        checksum = static_cast<std::uint8_t>(checksum + image.GetByte(static_cast<int>(offset)));
    return checksum;
}

TDeviceProtocol::TDeviceProtocol(TDeviceLink& link, TProtocolObserver& observer)
    : Link_(link), Observer_(observer), StartMs_(link.ClockMs())
{
}

template <typename TStep>
auto TDeviceProtocol::Recorded(TStep&& step) -> decltype(step())
{
    try {
        return step();
    } catch (const TCommandCancelled& cancel) {
        Finish(TOutcome::Cancelled, cancel.what());
        throw;
    } catch (const TPortLost& lost) {
        Finish(TOutcome::PortLost, lost.what());
        Outcome_.ErrorKind = lost.Kind();
        throw;
    } catch (const TLinkError& error) {
        Finish(TOutcome::PortError, error.what());
        Outcome_.ErrorKind = error.Kind();
        throw;
    }
}

void TDeviceProtocol::Finish(TOutcome kind, std::string error)
{
    Outcome_.Kind = kind;
    Outcome_.Error = std::move(error);
    Outcome_.Duration = std::chrono::milliseconds(Link_.ClockMs() - StartMs_);
}

bool TDeviceProtocol::ConnectDevice()
{
    Outcome_ = TUploadOutcome{};
    StartMs_ = Link_.ClockMs();
    // The device answers each "US" as soon as its boot loader runs. An open
    // error ends the command here: nothing logged, nothing sent.
    Recorded([this] { Link_.SetOpen(true); });

    // The handshake never clears input: a reply that was still on its way
    // from an earlier request (or an earlier command) counts for the attempt
    // whose wait sees it, and a reply split across two waits is lost. A stale
    // "OK" only says that a boot loader is listening, which is still true.
    const bool contact = Recorded([this] {
        for (int attempt = 0; attempt < wire::kContactAttempts; ++attempt) {
            Link_.PutString(wire::kContactRequest);
            if (Link_.WaitForString(wire::kContactReply, wire::kContactReplyTimeout.count(), kResponsive,
                                    kReplyIgnoresCase))
                return true;
        }
        return false;
    });
    if (!contact) {
        Observer_.AddLog("TimeOut, keine Verbindung");
        Finish(TOutcome::NoContact);
        return true;
    }
    Observer_.AddLog("Verbindung mit Vessaro");
    return false;
}

void TDeviceProtocol::SendRom(const THexFileToInt& image)
{
    // An image without a file answers -100 for every offset; sending that
    // would fill the device with garbage. The front ends always load first.
    if (image.GetByte(wire::kFirstOffset) == THexFileToInt::kNoFile)
        throw std::logic_error("SendRom called with an image that holds no file");

    const std::uint8_t checksum = ImageChecksum(image);
    Outcome_.Kind = TOutcome::Pending;
    Outcome_.Sector = wire::kFirstSector;
    Outcome_.BytesSent = 0;
    Outcome_.Checksum = checksum;
    Outcome_.Error.clear();
    Recorded([&] { Transfer(image); });
}

void TDeviceProtocol::Transfer(const THexFileToInt& image)
{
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
    Link_.DiscardInput();
    Link_.PutChar(wire::kStartByte);
    for (std::uint32_t offset = wire::kFirstOffset; offset < wire::kEndOffset; ++offset) {
        if (offset % wire::kSectorSize == 0 && offset != wire::kFirstOffset) {
            const int sector = static_cast<int>(offset / wire::kSectorSize);
            Outcome_.Sector = sector;
            if (!Link_.WaitForString(wire::kSectorAck, wire::kSectorAckTimeout.count(), kResponsive,
                                     kAckIgnoresCase)) {
                // No retry and nothing sent to the device: the next SendFile
                // starts again with the handshake.
                Observer_.AddLog(SectorLine(sector, "FEHLER"));
                Finish(TOutcome::SectorFailed);
                return;
            }
            Observer_.AddSectorOkLog(SectorLine(sector, "OK"));
            progress.Sector = sector;
            progress.BytesQueued = Outcome_.BytesSent;
            Observer_.OnProgress(progress);
            Observer_.ProcessEvents();
            // Only what the device sends from here on may ask for the next sector.
            Link_.DiscardInput();
        }
        // One put per byte: the output queue takes at most 129 bytes between
        // two waits, far below its 4096.
        Link_.PutChar(static_cast<std::uint8_t>(image.GetByte(static_cast<int>(offset))));
        ++Outcome_.BytesSent;
    }
    progress.BytesQueued = Outcome_.BytesSent;
    Observer_.OnProgress(progress);

    const std::uint8_t checksum = *Outcome_.Checksum;
    Observer_.AddLog(std::to_string(checksum));
    const std::string echo(1, static_cast<char>(checksum)); // 0x00 is a valid echo too
    if (Link_.WaitForString(echo, wire::kChecksumEchoTimeout.count(), kResponsive, kEchoIgnoresCase)) {
        Observer_.AddLog("Prüfsumme OK");
        Finish(TOutcome::Ok);
    } else {
        Observer_.AddLog("Prüfsumme Fehler");
        Finish(TOutcome::ChecksumFailed);
    }
}

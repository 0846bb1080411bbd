/*
 * Builds test images from offset-to-byte maps, derives the bytes, checksum and log lines a
 * transfer of them should produce, and records what the protocol reports. The recorder files each
 * callback both by kind and in one shared sequence, so tests can check content and order
 * separately.
 */
#include "protocol_fixture.h"

#include <cstdio>

namespace vessaro_test {

namespace {

constexpr std::uint32_t kFirstSent = 0x200;
// Exclusive: 0xF680 - 0x200 is 62592 bytes, or 489 sectors of 128, numbered 4 to 492.
constexpr std::uint32_t kEndSent = 0xF680;

} // namespace

TFirmwareImage MakeImage(const TImageBytes& bytes)
{
    TFirmwareImage image;
    for (const auto& [offset, byte] : bytes)
        image.Write(offset, byte);
    return image;
}

TImageBytes PatternImage()
{
    TImageBytes bytes;
    for (std::uint32_t offset = 0; offset < 0xF700; ++offset)
        bytes.emplace_hint(bytes.end(), offset, PatternByte(offset));
    return bytes;
}

TImageBytes ErasedImage(const TImageBytes& changes)
{
    // Without this entry an empty `changes` would give an image with nothing written, which
    // SendRom refuses.
    TImageBytes bytes{{0x0000, 0xFF}};
    for (const auto& [offset, byte] : changes)
        bytes[offset] = byte;
    return bytes;
}

std::string ExpectedTransferBytes(const TFirmwareImage& image)
{
    std::string bytes = "O";
    for (std::uint32_t offset = kFirstSent; offset < kEndSent; ++offset)
        bytes += static_cast<char>(image[offset]);
    return bytes;
}

// Summed here, not with TFirmwareImage::Checksum, which the protocol uses.
std::uint8_t ExpectedChecksum(const TFirmwareImage& image)
{
    // Wraps modulo 256: 62592 bytes of 0xFF leave 128.
    std::uint8_t sum = 0;
    for (std::uint32_t offset = kFirstSent; offset < kEndSent; ++offset)
        sum = static_cast<std::uint8_t>(sum + image[offset]);
    return sum;
}

std::string SectorLine(int sector, std::string_view verdict)
{
    char number[8];
    std::snprintf(number, sizeof number, "%03d", sector);
    return "Sektor " + std::string(number) + " " + std::string(verdict);
}

std::vector<std::string> SectorOkLines(int first, int last)
{
    std::vector<std::string> lines;
    for (int sector = first; sector <= last; ++sector)
        lines.push_back(SectorLine(sector, "OK"));
    return lines;
}

std::vector<std::string> CompleteTransferLines(std::uint8_t checksum, bool echoMatched)
{
    // Sector 4 follows the start byte without an acknowledgement, so the lines begin at 5.
    std::vector<std::string> lines = SectorOkLines(5, 492);
    lines.push_back(std::to_string(checksum));
    // The literals are split because "f" is a hex digit and would extend the \xBC escape.
    lines.push_back(echoMatched ? "Pr\xC3\xBC" "fsumme OK" : "Pr\xC3\xBC" "fsumme Fehler");
    return lines;
}

void TRecordingObserver::AddLog(std::string_view line)
{
    Lines.emplace_back(line);
    Sequence.push_back("log:" + std::string(line));
}

void TRecordingObserver::ProcessEvents()
{
    ++EventsProcessed;
    Sequence.emplace_back("events");
    // Runs last, so the event is already recorded if the hook throws.
    if (OnEvents)
        OnEvents();
}

void TRecordingObserver::OnProgress(const TTransferProgress& progress)
{
    Progress.push_back(progress);
    Sequence.push_back("progress:" + std::to_string(progress.Sector) + "/" +
                       std::to_string(progress.BytesQueued));
}

} // namespace vessaro_test

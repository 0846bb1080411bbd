#include "protocol_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "temp_folder.h"

namespace vessaro_test {

namespace {

constexpr std::uint32_t kFirstSent = 0x200;
constexpr std::uint32_t kEndSent = 0xF680;
constexpr std::size_t kMaxRecordBytes = 16;

void AppendHexByte(std::string& text, std::uint8_t byte)
{
    constexpr char kDigits[] = "0123456789ABCDEF";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
}

void AppendRecord(std::string& text, std::uint16_t address, std::uint8_t type,
                  const std::vector<std::uint8_t>& data)
{
    std::uint8_t sum = static_cast<std::uint8_t>(data.size() + (address >> 8) + (address & 0xFF) + type);
    text += ':';
    AppendHexByte(text, static_cast<std::uint8_t>(data.size()));
    AppendHexByte(text, static_cast<std::uint8_t>(address >> 8));
    AppendHexByte(text, static_cast<std::uint8_t>(address & 0xFF));
    AppendHexByte(text, type);
    for (std::uint8_t byte : data) {
        AppendHexByte(text, byte);
        sum = static_cast<std::uint8_t>(sum + byte);
    }
    AppendHexByte(text, static_cast<std::uint8_t>(-sum));
    text += "\r\n";
}

} // namespace

std::string HexText(const TImageBytes& bytes)
{
    std::string text;
    std::vector<std::uint8_t> data;
    std::uint32_t start = 0;
    auto flush = [&] {
        if (!data.empty())
            AppendRecord(text, static_cast<std::uint16_t>(start), 0x00, data);
        data.clear();
    };
    for (const auto& [offset, byte] : bytes) {
        if (offset > 0xFFFF)
            throw std::invalid_argument("HexText: offset beyond 0xFFFF");
        if (data.empty() || offset != start + data.size() || data.size() == kMaxRecordBytes) {
            flush();
            start = offset;
        }
        data.push_back(byte);
    }
    flush();
    AppendRecord(text, 0, 0x01, {});
    return text;
}

std::unique_ptr<THexFileToInt> LoadImage(const TImageBytes& bytes)
{
    const TTempFolder folder("vessaro-protocol");
    const std::filesystem::path path = folder.Path() / "image.hex";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << HexText(bytes);
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
    }
    auto image = std::make_unique<THexFileToInt>();
    image->LoadFile(path);
    return image;
}

std::uint8_t PatternByte(std::uint32_t offset)
{
    return static_cast<std::uint8_t>(offset * 31 + (offset >> 8) + 7);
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
    TImageBytes bytes{{0x0000, 0xFF}};
    for (const auto& [offset, byte] : changes)
        bytes[offset] = byte;
    return bytes;
}

std::string ExpectedTransferBytes(const THexFileToInt& image)
{
    std::string bytes = "O";
    for (std::uint32_t offset = kFirstSent; offset < kEndSent; ++offset)
        bytes += static_cast<char>(image.GetByte(static_cast<int>(offset)));
    return bytes;
}

std::uint8_t ExpectedChecksum(const THexFileToInt& image)
{
    std::uint8_t sum = 0;
    for (std::uint32_t offset = kFirstSent; offset < kEndSent; ++offset)
        sum = static_cast<std::uint8_t>(sum + image.GetByte(static_cast<int>(offset)));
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
    std::vector<std::string> lines = SectorOkLines(5, 492);
    lines.push_back(std::to_string(checksum));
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

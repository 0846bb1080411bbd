/*
 * Turns bytes into Intel HEX text. The map form of HexText gathers neighbouring offsets into runs
 * and writes each through HexRecord, which adds the length, address, type and checksum. The form
 * for a single run builds a map first, so both share the same splitting and limits. Sizes and
 * offsets that don't fit the format throw std::invalid_argument.
 */
#include "hex_text.h"

#include <stdexcept>

namespace vessaro_test {

namespace {

void AppendHexByte(std::string& text, std::uint8_t byte)
{
    constexpr char kDigits[] = "0123456789ABCDEF";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
}

} // namespace

std::string HexRecord(int type, std::uint32_t address, std::span<const std::uint8_t> data)
{
    if (data.size() > 255 || address > 0xFFFF)
        throw std::invalid_argument("HexRecord: a record holds at most 255 bytes at a 16-bit address");
    std::string text = ":";
    // 11 is the colon plus two digits each for the length, two address bytes, type and checksum.
    text.reserve(11 + 2 * data.size());
    std::uint8_t sum = 0;
    for (const auto byte : {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                            static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(type)}) {
        AppendHexByte(text, byte);
        sum = static_cast<std::uint8_t>(sum + byte);
    }
    for (const std::uint8_t byte : data) {
        AppendHexByte(text, byte);
        sum = static_cast<std::uint8_t>(sum + byte);
    }
    // The negated sum makes all bytes of a record add up to 0 modulo 256. The end-of-file record
    // sums to 1, so its checksum is FF.
    AppendHexByte(text, static_cast<std::uint8_t>(-sum));
    return text;
}

std::string HexEndOfFileRecord()
{
    return HexRecord(kHexEndOfFile, 0);
}

std::string HexText(const TImageBytes& bytes, const THexTextStyle& style)
{
    if (style.BytesPerRecord == 0 || style.BytesPerRecord > 255)
        throw std::invalid_argument("HexText: 1..255 bytes per record");
    std::string text;
    if (style.LinearBaseRecord)
        text += HexRecord(kHexLinearBase, 0, std::vector<std::uint8_t>{0, 0}) + style.LineEnd;
    std::vector<std::uint8_t> data;
    std::uint32_t start = 0;
    // Does nothing when no bytes are waiting, so the first pass and an empty map write no data
    // record.
    const auto flush = [&] {
        if (!data.empty())
            text += HexDataRecord(start, data) + style.LineEnd;
        data.clear();
    };
    for (const auto& [offset, byte] : bytes) {
        if (offset > 0xFFFF)
            throw std::invalid_argument("HexText: offset beyond 0xFFFF");
        // With 16 bytes per record, offsets 0 to 19 and 32 give records at 0, 16 and 32.
        if (data.empty() || offset != start + data.size() || data.size() == style.BytesPerRecord) {
            flush();
            start = offset;
        }
        data.push_back(byte);
    }
    flush();
    if (style.EndOfFileRecord)
        text += HexEndOfFileRecord() + style.LineEnd;
    return text;
}

std::string HexText(std::uint32_t first, std::span<const std::uint8_t> bytes, const THexTextStyle& style)
{
    TImageBytes map;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        map.emplace_hint(map.end(), static_cast<std::uint32_t>(first + i), bytes[i]);
    return HexText(map, style);
}

std::uint8_t PatternByte(std::uint32_t offset)
{
    // Offsets 0, 1 and 256 give 7, 38 and 8: the page number shifts the pattern, so a block sent
    // at the wrong page shows.
    return static_cast<std::uint8_t>(offset * 31 + (offset >> 8) + 7);
}

// The end is exclusive and must not lie below first, or the unsigned difference wraps to a huge
// reservation.
std::vector<std::uint8_t> PatternBytes(std::uint32_t first, std::uint32_t end)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(end - first);
    for (std::uint32_t offset = first; offset < end; ++offset)
        bytes.push_back(PatternByte(offset));
    return bytes;
}

} // namespace vessaro_test

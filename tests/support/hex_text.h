// Intel HEX text for tests, benchmarks and the fuzzer's seeds: the one place
// that writes it. Standard C++ only (it runs on Windows too).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace vessaro_test {

// Record types.
inline constexpr int kHexData = 0x00;
inline constexpr int kHexEndOfFile = 0x01;
inline constexpr int kHexSegmentBase = 0x02;
inline constexpr int kHexLinearBase = 0x04;

// One record with a correct checksum, upper-case, no line break.
std::string HexRecord(int type, std::uint32_t address, std::span<const std::uint8_t> data = {});
inline std::string HexRecord(int type, std::uint32_t address, const std::vector<std::uint8_t>& data)
{
    return HexRecord(type, address, std::span<const std::uint8_t>(data));
}
inline std::string HexDataRecord(std::uint32_t address, std::span<const std::uint8_t> data)
{
    return HexRecord(kHexData, address, data);
}
inline std::string HexDataRecord(std::uint32_t address, const std::vector<std::uint8_t>& data)
{
    return HexRecord(kHexData, address, data);
}
// ":00000001FF"
std::string HexEndOfFileRecord();

// offset -> byte; the offsets of a file's data.
using TImageBytes = std::map<std::uint32_t, std::uint8_t>;

struct THexTextStyle {
    std::size_t BytesPerRecord = 16;  // 1..255
    std::string LineEnd = "\r\n";
    bool LinearBaseRecord = false;     // an extended linear address 0000 first, as some toolchains write
    bool EndOfFileRecord = true;
};

// A whole file: data records for each run of consecutive offsets (split at
// BytesPerRecord), in increasing order, each line ended, then the
// end-of-file record.
std::string HexText(const TImageBytes& bytes, const THexTextStyle& style = {});
// The same for one run of bytes from `first` on.
std::string HexText(std::uint32_t first, std::span<const std::uint8_t> bytes, const THexTextStyle& style = {});

// Bytes that run through all 256 values and differ from their neighbours:
// what the upload benchmarks and tests send, offset by offset.
std::uint8_t PatternByte(std::uint32_t offset);
std::vector<std::uint8_t> PatternBytes(std::uint32_t first, std::uint32_t end);

} // namespace vessaro_test

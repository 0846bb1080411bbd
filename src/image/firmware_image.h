// TFirmwareImage: the 64 KiB a device's firmware is built in, and which of
// its offsets the firmware's data wrote. Standard C++ only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

// A value: copies are independent, moves are cheap. Every offset reads 0xFF
// (erased flash) until data is written there; the coverage says which
// offsets data wrote, so that a front end can tell an erased byte of the
// file from a byte the file never mentioned.
//
// What the image holds does not depend on where it came from: a parser
// fills it (intel_hex.h today), a test writes it directly.
class TFirmwareImage {
public:
    static constexpr std::size_t kSize = 0x10000;
    static constexpr std::uint8_t kErased = 0xFF;

    // First and last offset (inclusive) of one run of covered offsets.
    using TRange = std::pair<std::uint32_t, std::uint32_t>;

    TFirmwareImage();

    // Stores `bytes` from `offset` on and covers them; a later write over the
    // same offsets wins. std::out_of_range when they would pass 0xFFFF.
    void Write(std::uint32_t offset, std::span<const std::uint8_t> bytes);
    void Write(std::uint32_t offset, std::uint8_t byte) { Write(offset, std::span(&byte, 1)); }

    std::uint8_t operator[](std::uint32_t offset) const { return Bytes_[offset]; }
    // All 65,536 bytes.
    std::span<const std::uint8_t> Bytes() const { return Bytes_; }
    // Offsets first..end-1.
    std::span<const std::uint8_t> Bytes(std::uint32_t first, std::uint32_t end) const;
    // The 8-bit sum of the bytes at offsets first..end-1.
    std::uint8_t Checksum(std::uint32_t first, std::uint32_t end) const;

    // Whether data wrote any offset at all.
    bool AnyCovered() const;
    // Whether data wrote any offset in first..last (inclusive).
    bool AnyCovered(std::uint32_t first, std::uint32_t last) const;
    // The covered offsets as sorted, merged runs.
    std::vector<TRange> CoveredRanges() const;
    // The covered offsets outside first..last (inclusive), as sorted, merged
    // runs: what a device that takes only that range would never get.
    std::vector<TRange> CoveredOutside(std::uint32_t first, std::uint32_t last) const;

    bool operator==(const TFirmwareImage&) const = default;

private:
    std::vector<std::uint8_t> Bytes_;
    std::vector<std::uint64_t> Covered_;  // one bit per offset
};

/*
 * Stores the 64 KiB image as a byte array beside a bitmap with one bit per offset, set when data
 * is written there. Write updates both together; the coverage queries look only at the bitmap,
 * scanning it a 64-bit word at a time for the next set or clear bit.
 */
#include "firmware_image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace {

// Sets the bits of offsets first..last.
void Cover(std::span<std::uint64_t> bits, std::size_t first, std::size_t last)
{
    // For offsets 60..70, word 0 gets bits 60..63 and word 1 gets bits 0..6. When both ends fall
    // in one word, both masks apply to it. Needs first <= last.
    for (std::size_t word = first / 64; word <= last / 64; ++word) {
        std::uint64_t mask = ~std::uint64_t{0};
        if (word == first / 64)
            mask &= ~std::uint64_t{0} << (first % 64);
        if (word == last / 64)
            mask &= ~std::uint64_t{0} >> (63 - last % 64);
        bits[word] |= mask;
    }
}

// The first offset from `from` on whose bit is `value`; bits.size() * 64 if none.
std::size_t NextBit(std::span<const std::uint64_t> bits, std::size_t from, bool value)
{
    const std::size_t size = bits.size() * 64;
    while (from < size) {
        std::uint64_t word = bits[from / 64];
        // Inverting the word turns the search for a clear bit into one for a set bit.
        if (!value)
            word = ~word;
        // Drops the bits below the start. From 70, bits 0..5 of word 1 go; if bit 9 is the lowest
        // left, the result is 64 + 9 = 73.
        word &= ~std::uint64_t{0} << (from % 64);
        if (word != 0)
            return from / 64 * 64 + static_cast<std::size_t>(std::countr_zero(word));
        from = (from / 64 + 1) * 64;
    }
    return size;
}

// The end is exclusive, so kSize itself is allowed, and first == end is a valid empty range.
void CheckRange(std::uint32_t first, std::uint32_t end)
{
    if (first > end || end > TFirmwareImage::kSize)
        throw std::out_of_range("offsets beyond the 64 KiB image");
}

}  // namespace

TFirmwareImage::TFirmwareImage() : Bytes_(kSize, kErased), Covered_(kSize / 64, 0) {}

void TFirmwareImage::Write(std::uint32_t offset, std::span<const std::uint8_t> bytes)
{
    // Without this, the last offset passed to Cover would lie before the first.
    if (bytes.empty())
        return;
    // Comparing with the space left avoids an overflowing sum: at 0xFFF0, 16 bytes fit and 17
    // throw, before anything is stored.
    if (offset >= kSize || bytes.size() > kSize - offset)
        throw std::out_of_range("data beyond the 64 KiB image");
    // Fixed sizes for the usual record lengths: a copy of a length only known
    // at run time starts slowly, and a HEX file is thousands of such writes.
    std::uint8_t* const to = Bytes_.data() + offset;
    if (bytes.size() == 16)
        std::memcpy(to, bytes.data(), 16);
    else if (bytes.size() == 32)
        std::memcpy(to, bytes.data(), 32);
    else
        std::memcpy(to, bytes.data(), bytes.size());
    Cover(Covered_, offset, offset + bytes.size() - 1);
}

std::span<const std::uint8_t> TFirmwareImage::Bytes(std::uint32_t first, std::uint32_t end) const
{
    CheckRange(first, end);
    return std::span(Bytes_).subspan(first, end - first);
}

std::uint8_t TFirmwareImage::Checksum(std::uint32_t first, std::uint32_t end) const
{
    // The sum wraps modulo 256: 0xFF and 0x02 give 0x01. An empty range gives 0.
    std::uint8_t sum = 0;
    for (const std::uint8_t byte : Bytes(first, end))
        sum = static_cast<std::uint8_t>(sum + byte);
    return sum;
}

bool TFirmwareImage::AnyCovered() const
{
    return NextBit(Covered_, 0, true) < kSize;
}

bool TFirmwareImage::AnyCovered(std::uint32_t first, std::uint32_t last) const
{
    CheckRange(first, last + 1);
    // With no covered offset left NextBit returns kSize, which is above any last that passed the
    // check.
    return NextBit(Covered_, first, true) <= last;
}

std::vector<TFirmwareImage::TRange> TFirmwareImage::CoveredRanges() const
{
    std::vector<TRange> ranges;
    for (std::size_t first = NextBit(Covered_, 0, true); first < kSize;) {
        const std::size_t end = NextBit(Covered_, first, false);
        ranges.emplace_back(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - 1));
        // A run that reaches 0xFFFF has end == kSize; the search then returns kSize at once and
        // the loop ends.
        first = NextBit(Covered_, end, true);
    }
    return ranges;
}

std::vector<TFirmwareImage::TRange> TFirmwareImage::CoveredOutside(std::uint32_t first, std::uint32_t last) const
{
    std::vector<TRange> outside;
    const auto add = [&](std::uint32_t from, std::uint32_t to) {
        if (from <= to)
            outside.emplace_back(from, to);
    };
    // For the range 0x1000..0x1FFF, a run 0x0F00..0x20FF yields 0x0F00..0x0FFF and 0x2000..0x20FF.
    // The test for first > 0 keeps first - 1 from wrapping round and reporting the whole run.
    for (const auto& [from, to] : CoveredRanges()) {
        // The part below the range, then the part above it.
        if (first > 0)
            add(from, std::min(to, first - 1));
        if (last < kSize - 1)
            add(std::max(from, last + 1), to);
    }
    return outside;
}

// TFirmwareImage on its own: the bytes, their coverage, the checksum of a
// range and what lies outside a range, with no file and no parser.
#include "firmware_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

using TRanges = std::vector<TFirmwareImage::TRange>;

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + 3 * i);
    return bytes;
}

TEST(FirmwareImage, StartsErasedAndCoversWhatIsWritten)
{
    TFirmwareImage image;
    EXPECT_EQ(image.Bytes().size(), 0x10000u);
    for (const std::uint8_t byte : image.Bytes())
        ASSERT_EQ(byte, 0xFF);
    EXPECT_FALSE(image.AnyCovered());
    EXPECT_TRUE(image.CoveredRanges().empty());

    // An erased byte that data wrote counts as covered: 0xFF is data too.
    image.Write(0x0200, Bytes(16, 1));
    image.Write(0x0208, std::vector<std::uint8_t>(4, 0xFF));
    image.Write(0xFFFF, 0x42);
    image.Write(0x0300, std::span<const std::uint8_t>());
    EXPECT_EQ(image[0x0200], 1);
    EXPECT_EQ(image[0x0208], 0xFF);
    EXPECT_EQ(image[0x020C], static_cast<std::uint8_t>(1 + 3 * 12));
    EXPECT_EQ(image[0xFFFF], 0x42);
    EXPECT_EQ(image.CoveredRanges(), (TRanges{{0x0200, 0x020F}, {0xFFFF, 0xFFFF}}));
}

// A write that would pass 0xFFFF is refused whole: nothing of it lands.
TEST(FirmwareImage, RefusesDataBeyondTheTop)
{
    TFirmwareImage image;
    EXPECT_THROW(image.Write(0xFFF8, Bytes(16, 1)), std::out_of_range);
    EXPECT_THROW(image.Write(0x10000, 1), std::out_of_range);
    EXPECT_EQ(image, TFirmwareImage());
}

// A value: a copy is independent of the original, and equality looks at the
// coverage as well as the bytes.
TEST(FirmwareImage, CopiesAreIndependentValues)
{
    TFirmwareImage original;
    original.Write(0x1000, Bytes(32, 7));
    TFirmwareImage copy = original;
    EXPECT_EQ(copy, original);
    copy.Write(0x1000, 0x00);
    EXPECT_NE(copy, original);
    EXPECT_EQ(original[0x1000], 7);

    TFirmwareImage erasedByData;
    erasedByData.Write(0x2000, 0xFF);
    EXPECT_NE(erasedByData, TFirmwareImage()) << "same bytes, other coverage";
}

TEST(FirmwareImage, ChecksumOfARange)
{
    TFirmwareImage image;
    image.Write(0x0200, std::vector<std::uint8_t>{0x80, 0x80, 0x01});
    image.Write(0x01FF, 0x11);  // just below the range
    image.Write(0xF680, 0x22);  // just past it
    // 0x80 + 0x80 + 0x01, then 0xF67F - 0x202 = 62589 erased bytes of 0xFF.
    const auto expected = static_cast<std::uint8_t>(0x01 + 62589u * 0xFF);
    EXPECT_EQ(image.Checksum(0x0200, 0xF680), expected);
    EXPECT_EQ(image.Checksum(0x0200, 0x0202), 0x00);
    EXPECT_EQ(image.Checksum(0x01FF, 0x0200), 0x11);
    EXPECT_EQ(image.Checksum(0x5000, 0x5000), 0x00);
    // Below 0x1FF and above 0xF680: 0x1FF and 0x97F erased bytes.
    EXPECT_EQ(image.Checksum(0, 0x10000), static_cast<std::uint8_t>(expected + 0x11 + 0x22 + (0x1FFu + 0x97Fu) * 0xFF));
    EXPECT_THROW(image.Checksum(0, 0x10001), std::out_of_range);
    EXPECT_THROW(image.Checksum(0x300, 0x200), std::out_of_range);
    EXPECT_EQ(image.Bytes(0x0200, 0x0203).size(), 3u);
}

// What lies outside the range a device takes: the parts of each run below
// and above it, runs that straddle an edge cut there, both ends of the image.
struct TOutsideCase {
    const char* name;
    TRanges writes;
    TRanges outside;
    bool anyInside;
};

class FirmwareImageOutside : public testing::TestWithParam<TOutsideCase> {};

TEST_P(FirmwareImageOutside, SplitsTheCoverageAtTheRange)
{
    TFirmwareImage image;
    for (const auto& [first, last] : GetParam().writes)
        image.Write(first, std::vector<std::uint8_t>(last - first + 1, 0x5A));
    EXPECT_EQ(image.CoveredOutside(0x0200, 0xF67F), GetParam().outside);
    EXPECT_EQ(image.AnyCovered(0x0200, 0xF67F), GetParam().anyInside);
    // The whole image as the range: nothing lies outside it.
    EXPECT_TRUE(image.CoveredOutside(0, 0xFFFF).empty());
    EXPECT_EQ(image.AnyCovered(0, 0xFFFF), !GetParam().writes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FirmwareImageOutside,
    testing::Values(TOutsideCase{"Nothing", {}, {}, false},
                    TOutsideCase{"InsideOnly", {{0x0200, 0x020F}, {0xF670, 0xF67F}}, {}, true},
                    TOutsideCase{"BelowOnly", {{0x0000, 0x01FF}}, {{0x0000, 0x01FF}}, false},
                    TOutsideCase{"AboveOnly", {{0xF680, 0xF680}, {0xFFFF, 0xFFFF}},
                                 {{0xF680, 0xF680}, {0xFFFF, 0xFFFF}}, false},
                    TOutsideCase{"StraddlesBothEdges", {{0x01F0, 0xF68F}}, {{0x01F0, 0x01FF}, {0xF680, 0xF68F}}, true},
                    TOutsideCase{"OneByteEachSide", {{0x01FF, 0x0200}, {0xF67F, 0xF680}},
                                 {{0x01FF, 0x01FF}, {0xF680, 0xF680}}, true},
                    TOutsideCase{"Everything", {{0x0000, 0xFFFF}}, {{0x0000, 0x01FF}, {0xF680, 0xFFFF}}, true}),
    [](const testing::TestParamInfo<TOutsideCase>& info) { return std::string(info.param.name); });

} // namespace

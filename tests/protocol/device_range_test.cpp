// Which of a file's data the device takes: the runs outside 0x0200..0xF67F,
// whether anything lies inside, and the texts the front ends show.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device_range.h"
#include "protocol_fixture.h"

namespace {

using namespace vessaro_test;
using TRuns = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// `first`..`last` inclusive, each byte 0x00 so that it differs from erased flash.
TImageBytes Bytes(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> runs)
{
    TImageBytes bytes;
    // Both ends count: 0x200..0x20F gives 16 bytes. Offsets in no run stay absent from the image.
    for (const auto& [first, last] : runs)
        for (std::uint32_t offset = first; offset <= last; ++offset)
            bytes[offset] = 0x00;
    return bytes;
}

// Outside lists inclusive runs in ascending order; Warning is empty when there are none.
struct TRangeCase {
    const char* Name;
    TImageBytes Data;
    TRuns Outside;
    bool AnyInside;
    std::string Warning;   // for the file name "fw.hex"
};

// GoogleTest finds this by argument type and prints the case's name in failures.
void PrintTo(const TRangeCase& c, std::ostream* os) { *os << c.Name; }

// The literal is split after \x93 because a hex escape swallows every hex digit that follows, here
// the 0 of 0xF67F. The cases below build on this string, so it must be initialized first.
const std::string kRange = "the range the device takes (0x0200\xE2\x80\x93" "0xF67F)";

// The byte count in a warning sums all outside runs. In AcrossBothEdges, 0x1F8..0x207 leaves 8
// bytes below 0x200 and 0xF678..0xF687 leaves 8 above 0xF67F, hence 16. A single byte takes the
// singular wording and one address instead of a span.
const TRangeCase kRangeCases[] = {
    {"AllInside", Bytes({{0x200, 0x20F}, {0xF670, 0xF67F}}), {}, true, ""},
    {"BootAreaOnly", Bytes({{0x000, 0x1FF}}), {{0x000, 0x1FF}}, false,
     "fw.hex: 512 bytes at 0x0000\xE2\x80\x93" "0x01FF are outside " + kRange + " and are not sent"},
    // One record across each edge: split where the range begins and ends.
    {"AcrossBothEdges", Bytes({{0x1F8, 0x207}, {0xF678, 0xF687}}), {{0x1F8, 0x1FF}, {0xF680, 0xF687}}, true,
     "fw.hex: 16 bytes at 0x01F8\xE2\x80\x93" "0x01FF, 0xF680\xE2\x80\x93" "0xF687 are outside " + kRange +
         " and are not sent"},
    {"OneByteAboveTheRom", Bytes({{0x210, 0x210}, {0xFFFF, 0xFFFF}}), {{0xFFFF, 0xFFFF}}, true,
     "fw.hex: 1 byte at 0xFFFF is outside " + kRange + " and is not sent"},
    {"LastSectorOnly", Bytes({{0xF680, 0xF6FF}}), {{0xF680, 0xF6FF}}, false,
     "fw.hex: 128 bytes at 0xF680\xE2\x80\x93" "0xF6FF are outside " + kRange + " and are not sent"},
};

class DeviceRange : public testing::TestWithParam<TRangeCase> {};

TEST_P(DeviceRange, NamesEveryRunOutsideAndSaysWhetherAnythingIsInside)
{
    const TRangeCase& c = GetParam();
    const auto image = MakeImage(c.Data);
    const TDeviceRangeCheck check = CheckDeviceRange(image);
    EXPECT_EQ(check.Outside, c.Outside);
    EXPECT_EQ(check.AnyInside, c.AnyInside);
    // The text is built from the check alone, without the image.
    EXPECT_EQ(OutsideRangeWarning("fw.hex", check), c.Warning);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Files, DeviceRange, testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(DeviceRangeText, NoDataInsideNamesTheFileAndTheRange)
{
    // The name is shown as passed in, directory included.
    EXPECT_EQ(NoDataInRangeMessage("/tmp/fw.hex"), "/tmp/fw.hex holds no data in " + kRange);
}

TEST(DeviceRangeText, NoFileLoadedHasNothingOutsideAndNothingInside)
{
    // An empty image also gives AnyInside false; only the empty Outside tells it from a file lying
    // wholly outside, such as BootAreaOnly.
    const TFirmwareImage image;
    const TDeviceRangeCheck check = CheckDeviceRange(image);
    EXPECT_TRUE(check.Outside.empty());
    EXPECT_FALSE(check.AnyInside);
}

} // namespace

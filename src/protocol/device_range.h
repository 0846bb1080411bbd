// Which of a loaded file's data the device takes. Only image offsets
// 0x0200..0xF67F are ever sent; data a file holds below or above them
// (a boot loader's own area, the last sector, anything past the ROM) never
// reaches the device. A file with no data inside at all would upload nothing
// but erased flash - and the device would confirm that checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TFirmwareImage;

struct TDeviceRangeCheck {
    // Runs of offsets (first, last; inclusive) that the file wrote outside
    // the range the device takes, in increasing order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Outside;
    std::size_t OutsideBytes = 0;
    // Whether the file wrote at least one byte inside the range.
    bool AnyInside = false;
};

// Looks at the offsets the image's data wrote. An image nothing was written
// to: nothing outside, nothing inside.
TDeviceRangeCheck CheckDeviceRange(const TFirmwareImage& image);

// "FILE: 512 bytes at 0x0000–0x01FF are outside the range the device takes
// (0x0200–0xF67F) and are not sent", every run listed; empty when nothing
// lies outside.
std::string OutsideRangeWarning(const std::string& fileName, const TDeviceRangeCheck& check);

// "FILE holds no data in the range the device takes (0x0200–0xF67F)".
std::string NoDataInRangeMessage(const std::string& fileName);

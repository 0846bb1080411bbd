/*
 * Compares the offsets an image covers with the fixed range the device takes, and words the result
 * for the user. CheckDeviceRange gathers the facts into one record; OutsideRangeWarning formats
 * that record without going back to the image, while NoDataInRangeMessage needs just the file
 * name.
 */
#include "device_range.h"

#include <cstdio>

#include "firmware_image.h"
#include "wire_format.h"

namespace {

// U+2013 EN DASH, between the ends of a range.
constexpr const char* kDash = "\xE2\x80\x93";

std::string Address(std::uint32_t offset)
{
    // A 32-bit offset needs at most ten characters and the terminator; short ones are zero-padded,
    // so 0x200 reads 0x0200.
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(offset));
    return text;
}

std::string Range(std::uint32_t first, std::uint32_t last)
{
    std::string text = Address(first);
    if (last != first)
        text.append(kDash).append(Address(last));
    return text;
}

std::string DeviceRange()
{
    return "the range the device takes (" + Address(wire::kFirstOffset) + kDash + Address(wire::kLastOffset) + ")";
}

} // namespace

TDeviceRangeCheck CheckDeviceRange(const TFirmwareImage& image)
{
    TDeviceRangeCheck check;
    check.Outside = image.CoveredOutside(wire::kFirstOffset, wire::kLastOffset);
    // Both ends belong to the run, hence the + 1: 0x0000 to 0x01FF adds 511 - 0 + 1 = 512.
    for (const auto& [first, last] : check.Outside)
        check.OutsideBytes += last - first + 1;
    check.AnyInside = image.AnyCovered(wire::kFirstOffset, wire::kLastOffset);
    return check;
}

std::string OutsideRangeWarning(const std::string& fileName, const TDeviceRangeCheck& check)
{
    if (check.Outside.empty())
        return {};
    std::string text = fileName;
    text.append(": ").append(std::to_string(check.OutsideBytes)).append(check.OutsideBytes == 1 ? " byte" : " bytes");
    text.append(" at ");
    for (std::size_t i = 0; i < check.Outside.size(); ++i) {
        if (i > 0)
            text.append(", ");
        text.append(Range(check.Outside[i].first, check.Outside[i].second));
    }
    // The verb follows the byte total, not the number of runs.
    text.append(check.OutsideBytes == 1 ? " is outside " : " are outside ");
    text.append(DeviceRange()).append(" and ").append(check.OutsideBytes == 1 ? "is" : "are").append(" not sent");
    return text;
}

std::string NoDataInRangeMessage(const std::string& fileName)
{
    std::string text = fileName;
    text.append(" holds no data in ").append(DeviceRange());
    return text;
}

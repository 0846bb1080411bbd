/*
 * Builds Intel HEX text along with the image and checksum it must load to, and the log lines its
 * upload should give. Each record enters text and image in one step, so the two agree; the
 * checksum is then summed from the image. The variant with a chosen checksum patches that result.
 */
#include "hex_fixture.h"

#include <cstdio>
#include <stdexcept>

#include "hex_text.h"

namespace {

constexpr std::size_t kRomSize = 0xF700;
constexpr unsigned kFirstSent = 0x200;
constexpr unsigned kEndSent = 0xF680;

std::string Record(unsigned address, const std::vector<std::uint8_t>& data)
{
    return vessaro_test::HexDataRecord(address, data) + "\r\n";
}

} // namespace

THexFixture MakeHexFixture()
{
    THexFixture fixture;
    fixture.Image.assign(kRomSize, 0xFF);
    auto add = [&](unsigned address, std::vector<std::uint8_t> data) {
        fixture.Text += Record(address, data);
        // No bounds check: address plus length must stay within kRomSize.
        for (std::size_t i = 0; i < data.size(); ++i)
            fixture.Image[address + i] = data[i];
    };
    add(0x0000, {0x02, 0x00, 0x30, 0x12});
    std::vector<std::uint8_t> counting(16);
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<std::uint8_t>(i * 17);
    add(0x0200, counting);
    add(0x8001, {0x00, 0x4B, 0x6B, 0x80, 0xFF, 0x01});
    add(0xF670, counting);
    add(0xF680, {0x11, 0x22, 0x33});
    fixture.Text += vessaro_test::HexEndOfFileRecord() + "\r\n";

    unsigned sum = 0;
    // Gaps between records count too, as 0xFF each.
    for (unsigned offset = kFirstSent; offset < kEndSent; ++offset)
        sum += fixture.Image[offset];
    fixture.Checksum = static_cast<std::uint8_t>(sum & 0xFF);
    return fixture;
}

THexFixture MakeHexFixtureWithChecksum(std::uint8_t checksum)
{
    THexFixture fixture = MakeHexFixture();
    constexpr unsigned kFreeOffset = 0x4000;   // left erased by MakeHexFixture
    const std::string endOfFile = vessaro_test::HexEndOfFileRecord() + "\r\n";
    if (!fixture.Text.ends_with(endOfFile) || fixture.Image[kFreeOffset] != 0xFF)
        throw std::logic_error("MakeHexFixture changed: find another free offset");
    // The byte replaces an erased 0xFF in the sum, modulo 256: to get from 0x10 to 0x30 it is
    // 0x11F, cut to 0x1F, and 0x10 - 0xFF + 0x1F wraps to 0x30.
    const auto byte = static_cast<std::uint8_t>(0xFF + checksum - fixture.Checksum);
    // The end-of-file record must stay last, so it comes off before the new record is added.
    fixture.Text.resize(fixture.Text.size() - endOfFile.size());
    fixture.Text += Record(kFreeOffset, {byte}) + endOfFile;
    fixture.Image[kFreeOffset] = byte;
    fixture.Checksum = checksum;
    return fixture;
}

std::vector<std::string> CompleteUploadLines(std::uint8_t checksum)
{
    std::vector<std::string> lines = {"Verbindungsaufnahme", "Verbindung mit Vessaro"};
    char text[32];
    for (int sector = 5; sector <= 492; ++sector) {
        std::snprintf(text, sizeof text, "Sektor %03d OK", sector);
        lines.emplace_back(text);
    }
    lines.push_back(std::to_string(checksum));
    // Split because \xBC would otherwise take the f as another hex digit.
    lines.emplace_back("Pr\xC3\xBC" "fsumme OK");
    return lines;
}

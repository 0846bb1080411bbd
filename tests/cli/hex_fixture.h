// A small Intel HEX file and the image and checksum it must give, worked out
// here independently of the loader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct THexFixture {
    std::string Text;                  // the file's content
    std::vector<std::uint8_t> Image;   // offsets 0x0000..0xF6FF after loading it
    std::uint8_t Checksum = 0;         // 8-bit sum of offsets 0x200..0xF67F
};

// Records at the edges that matter: below 0x200 (not sent), the first and the
// last sector sent, one in the middle, and just past 0xF67F (not sent).
THexFixture MakeHexFixture();

// The same file with one byte more, in a sector sent, chosen so that the
// checksum comes out as `checksum`.
THexFixture MakeHexFixtureWithChecksum(std::uint8_t checksum);

// The lines a complete, confirmed upload logs.
std::vector<std::string> CompleteUploadLines(std::uint8_t checksum);

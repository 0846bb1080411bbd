// What the protocol tests share: HEX files written on the fly, the images
// the tests send, and an observer that records everything it is told.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Hexfiletorom.h"
#include "device_protocol.h"

namespace vessaro_test {

// offset -> byte; offsets without an entry are left to the loader's preset.
using TImageBytes = std::map<std::uint32_t, std::uint8_t>;

// Intel HEX text holding `bytes`: data records of up to 16 consecutive
// bytes, valid checksums, CR LF line ends and an end-of-file record.
std::string HexText(const TImageBytes& bytes);

// Writes `bytes` to a temporary HEX file, loads it with THexFileToInt
// (exactly as the front ends do) and removes the file.
std::unique_ptr<THexFileToInt> LoadImage(const TImageBytes& bytes);

// Every offset 0x0000..0xF6FF set to a value that differs from its
// neighbours and runs through all 256 values.
TImageBytes PatternImage();
std::uint8_t PatternByte(std::uint32_t offset);

// An image that the file leaves erased (0xFF) over the whole sent range:
// its one data byte lies below 0x200. `changes` go on top.
TImageBytes ErasedImage(const TImageBytes& changes = {});

// The bytes a transfer of `image` must put on the line: the start byte "O",
// then offsets 0x200..0xF67F.
std::string ExpectedTransferBytes(const THexFileToInt& image);
std::uint8_t ExpectedChecksum(const THexFileToInt& image);

// "Sektor %03d OK" for sectors first..last.
std::vector<std::string> SectorOkLines(int first, int last);
std::string SectorLine(int sector, std::string_view verdict);

// Every line of a complete transfer after contact: 488 sector lines, the
// checksum and the verdict.
std::vector<std::string> CompleteTransferLines(std::uint8_t checksum, bool echoMatched);

class TRecordingObserver : public TProtocolObserver {
public:
    void AddLog(std::string_view line) override;
    void ProcessEvents() override;
    void OnProgress(const TTransferProgress& progress) override;

    std::vector<std::string> Lines;
    std::vector<TTransferProgress> Progress;
    int EventsProcessed = 0;
    // Everything in the order it came: "log:...", "events", "progress:<sector>/<bytes>".
    std::vector<std::string> Sequence;
    // Runs inside ProcessEvents (may throw, as a front end that is closing would).
    std::function<void()> OnEvents;
};

} // namespace vessaro_test

// What the protocol tests share: the images the tests send, built in memory,
// and an observer that records everything it is told.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "device_protocol.h"
#include "firmware_image.h"
#include "hex_text.h"

namespace vessaro_test {

// An image holding `bytes` (offset -> byte, vessaro_test::TImageBytes);
// offsets without an entry stay erased (0xFF) and uncovered.
TFirmwareImage MakeImage(const TImageBytes& bytes);

// Every offset 0x0000..0xF6FF set to PatternByte(offset) (hex_text.h): a
// value that differs from its neighbours and runs through all 256 values.
TImageBytes PatternImage();

// An image left erased (0xFF) over the whole sent range: its one data byte
// lies below 0x200. `changes` go on top.
TImageBytes ErasedImage(const TImageBytes& changes = {});

// The bytes a transfer of `image` must put on the line: the start byte "O",
// then offsets 0x200..0xF67F.
std::string ExpectedTransferBytes(const TFirmwareImage& image);
std::uint8_t ExpectedChecksum(const TFirmwareImage& image);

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

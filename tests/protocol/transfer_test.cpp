// The firmware transfer on the scripted link: the bytes on the wire, the
// acknowledgement and echo waits, the log lines and what passes out.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_protocol.h"
#include "protocol_fixture.h"
#include "scripted_link.h"

namespace {

using namespace std::string_literals;
using namespace vessaro_test;
using TOutcome = TDeviceProtocol::TOutcome;
using TEcho = TFakeDeviceOptions::TEcho;

constexpr std::size_t kTransferBytes = 1 + 62592;

// One SendFile command as the front ends run it, on a scripted device.
class TSendFile {
public:
    explicit TSendFile(TFakeDeviceOptions options = {})
        : Device(Link, std::move(options)), Protocol(Link, Observer)
    {
    }

    void Run(const THexFileToInt& image)
    {
        if (Protocol.ConnectDevice())
            return;
        HandshakeBytes = Link.Puts().size();
        Protocol.SendRom(image);
    }

    // The bytes the transfer put, after the handshake's "US".
    std::string TransferBytes() const { return Link.PutBytes().substr(HandshakeBytes); }
    // Virtual time from the last byte put to the end of the command.
    std::int64_t QuietTimeAtEnd() const { return Link.Now() - Link.Puts().back().AtMs; }
    // The lines after "Verbindung mit Vessaro".
    std::vector<std::string> TransferLines() const
    {
        EXPECT_FALSE(Observer.Lines.empty());
        EXPECT_EQ(Observer.Lines.front(), "Verbindung mit Vessaro");
        return {Observer.Lines.begin() + 1, Observer.Lines.end()};
    }

    TScriptedLink Link;
    TFakeDevice Device;
    TRecordingObserver Observer;
    TDeviceProtocol Protocol;
    std::size_t HandshakeBytes = 0;
};

// ---------------------------------------------------------------------------
// Complete transfers: every device that acknowledges each sector one way or
// another gets the whole image, in order, and echoes the checksum.

struct TCompleteCase {
    const char* Name;
    TFakeDeviceOptions Options;
    bool SurplusAcks; // a surplus "K" lets the tool send ahead of the device
};

void PrintTo(const TCompleteCase& c, std::ostream* os) { *os << c.Name; }

const TCompleteCase kCompleteCases[] = {
    {"Healthy", {}, false},
    {"ImmediateAcks", {.AckDelayMs = 0, .EchoDelayMs = 0}, false},
    {"AckJustInTime", {.AckDelayMs = 2750}, false},
    {"LowerCaseAck", {.Ack = "k"}, false},
    {"NoiseBeforeEachAck", {.NoiseBeforeAck = "\x00\xFFxO\x80"s}, false},
    {"DoubleAck", {.DoubleAck = true}, true},
    {"SurplusKFromTheHandshake", {.Reply = "OKK"}, true},
};

class CompleteTransfer : public ::testing::TestWithParam<TCompleteCase> {};

TEST_P(CompleteTransfer, WholeImageGoesOutInOrderAndTheEchoIsMatched)
{
    const TCompleteCase& c = GetParam();
    const auto image = LoadImage(PatternImage());
    TSendFile command(c.Options);

    command.Run(*image);

    EXPECT_EQ(command.TransferLines(), CompleteTransferLines(ExpectedChecksum(*image), true));
    const std::string sent = command.TransferBytes();
    ASSERT_EQ(sent.size(), kTransferBytes);
    EXPECT_TRUE(sent == ExpectedTransferBytes(*image)) << "bytes differ from the image";
    EXPECT_TRUE(command.Device.TransferComplete());
    EXPECT_EQ(command.Device.Checksum(), ExpectedChecksum(*image));
    EXPECT_EQ(command.Protocol.Result(), TOutcome::ChecksumOk);
    if (!c.SurplusAcks) {
        EXPECT_EQ(command.Device.BytesBeforeAck(), 0) << "sent a sector before its acknowledgement";
    }
    EXPECT_TRUE(command.Link.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Transfer, CompleteTransfer, ::testing::ValuesIn(kCompleteCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Transfer, EveryByteIsItsOwnPutCharAndTheImageMatchesThePattern)
{
    // The image is checked against the pattern written to the file, not only
    // against what the loader gives back.
    const auto image = LoadImage(PatternImage());
    TSendFile command;
    command.Run(*image);

    const auto& puts = command.Link.Puts();
    ASSERT_EQ(puts.size(), command.HandshakeBytes + kTransferBytes);
    EXPECT_EQ(puts[command.HandshakeBytes].Byte, 'O');
    for (std::size_t i = command.HandshakeBytes; i < puts.size(); ++i)
        ASSERT_TRUE(puts[i].ViaPutChar) << "byte " << i;
    const auto& received = command.Device.Received();
    ASSERT_EQ(received.size(), 62592u);
    for (std::uint32_t i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i], PatternByte(0x200 + i)) << "offset " << 0x200 + i;
}

TEST(Transfer, ProgressAndEventsFollowEachAcknowledgedSector)
{
    const auto image = LoadImage(ErasedImage());
    TSendFile command;
    command.Run(*image);

    const auto& progress = command.Observer.Progress;
    ASSERT_EQ(progress.size(), 490u);
    for (std::size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i].BytesTotal, 62592u);
    EXPECT_EQ(progress.front().Sector, 0);
    EXPECT_EQ(progress.front().BytesQueued, 0u);
    EXPECT_EQ(progress[1].Sector, 5);
    EXPECT_EQ(progress[1].BytesQueued, 128u);
    EXPECT_EQ(progress[488].Sector, 492);
    EXPECT_EQ(progress[488].BytesQueued, 62592u - 128u);
    EXPECT_EQ(progress.back().Sector, 492);
    EXPECT_EQ(progress.back().BytesQueued, 62592u);
    EXPECT_EQ(command.Observer.EventsProcessed, 488);

    // The front end sees each sector line before it gets to paint.
    const auto& seq = command.Observer.Sequence;
    const std::vector<std::string> head(seq.begin(), seq.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{"log:Verbindung mit Vessaro", "progress:0/0",
                                              "log:Sektor 005 OK", "progress:5/128", "events"}));
    const std::vector<std::string> tail(seq.end() - 5, seq.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"progress:492/62464", "events", "progress:492/62592",
                                              "log:128", "log:Pr\xC3\xBC" "fsumme OK"}));
}

// ---------------------------------------------------------------------------
// A device that stops acknowledging: the sector line with FEHLER is the
// last, nothing more is sent, and the wait took its full 50 ticks.

class StopBeforeSector : public ::testing::TestWithParam<int> {};

TEST_P(StopBeforeSector, LastLineIsTheFailedSectorAndNothingMoreIsSent)
{
    const int stop = GetParam();
    const auto image = LoadImage(PatternImage());
    TSendFile command({.StopBeforeSector = stop});

    command.Run(*image);

    std::vector<std::string> expected = SectorOkLines(5, stop - 1);
    expected.push_back(SectorLine(stop, "FEHLER"));
    EXPECT_EQ(command.TransferLines(), expected);
    const std::size_t sent = 1 + static_cast<std::size_t>(stop - 4) * 128;
    EXPECT_EQ(command.TransferBytes(), ExpectedTransferBytes(*image).substr(0, sent));
    EXPECT_GT(command.QuietTimeAtEnd(), 2750);
    EXPECT_LE(command.QuietTimeAtEnd(), 2805);
    EXPECT_EQ(command.Protocol.Result(), TOutcome::SectorFailed);
    EXPECT_TRUE(command.Link.IsOpen());
}

// 5: silent right after the handshake (129 bytes out); 492: the last wait.
INSTANTIATE_TEST_SUITE_P(Transfer, StopBeforeSector, ::testing::Values(5, 6, 100, 492));

TEST(Transfer, SurplusKSatisfiesTheNextWaitAtOnce)
{
    // The handshake's reply "OKK" leaves a "K" unread; the device then never
    // acknowledges. That K lets sector 5 go, sector 6 waits in vain.
    const auto image = LoadImage(ErasedImage());
    TSendFile command({.Reply = "OKK", .StopBeforeSector = 5});

    command.Run(*image);

    EXPECT_EQ(command.TransferLines(),
              (std::vector<std::string>{"Sektor 005 OK", SectorLine(6, "FEHLER")}));
    EXPECT_EQ(command.TransferBytes().size(), 1u + 2 * 128);
}

// ---------------------------------------------------------------------------
// The checksum: logged in decimal, echoed as one raw byte, matched only by
// that very byte (0x00 included, no case folding).

struct TEchoCase {
    const char* Name;
    TImageBytes Changes; // on top of an erased image, whose checksum is 128
    TEcho Echo;
    std::uint8_t FixedEcho;
    const char* ChecksumLine;
    bool Matched;
};

void PrintTo(const TEchoCase& c, std::ostream* os) { *os << c.Name; }

// 0xFF -> 0x7F takes 128 off, 0xFF -> 0xE0 takes 31 off, 0xFF -> 0xCA takes 53 off.
const TEchoCase kEchoCases[] = {
    {"ErasedIs128", {}, TEcho::Checksum, 0, "128", true},
    {"WrongEcho", {}, TEcho::Fixed, 0x81, "128", false},
    {"NoEcho", {}, TEcho::None, 0, "128", false},
    {"ZeroMatchedByNul", {{0x200, 0x7F}}, TEcho::Checksum, 0, "0", true},
    {"ZeroNotMatchedByDigit", {{0x200, 0x7F}}, TEcho::Fixed, '0', "0", false},
    {"LetterMatchedByItself", {{0xF67F, 0xE0}}, TEcho::Checksum, 0, "97", true},
    {"LetterNotMatchedByOtherCase", {{0xF67F, 0xE0}}, TEcho::Fixed, 'A', "97", false},
    {"KAfterTheLastSectorMatches0x4B", {{0x1234, 0xCA}}, TEcho::Fixed, 'K', "75", true},
    {"LowerKDoesNotMatch0x4B", {{0x1234, 0xCA}}, TEcho::Fixed, 'k', "75", false},
};

class EchoTable : public ::testing::TestWithParam<TEchoCase> {};

TEST_P(EchoTable, ChecksumLineAndVerdict)
{
    const TEchoCase& c = GetParam();
    const auto image = LoadImage(ErasedImage(c.Changes));
    TSendFile command({.Echo = c.Echo, .FixedEcho = c.FixedEcho});

    command.Run(*image);

    const std::vector<std::string> lines = command.TransferLines();
    ASSERT_EQ(lines.size(), 490u);
    EXPECT_EQ(lines[488], c.ChecksumLine);
    EXPECT_EQ(lines[489], c.Matched ? "Pr\xC3\xBC" "fsumme OK" : "Pr\xC3\xBC" "fsumme Fehler");
    EXPECT_EQ(command.Protocol.Result(), c.Matched ? TOutcome::ChecksumOk : TOutcome::ChecksumFailed);
    if (!c.Matched) {
        EXPECT_GT(command.QuietTimeAtEnd(), 5500);
        EXPECT_LE(command.QuietTimeAtEnd(), 5555);
    }
}

INSTANTIATE_TEST_SUITE_P(Transfer, EchoTable, ::testing::ValuesIn(kEchoCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Transfer, EchoWaitDropsOtherBytesUntilTheChecksum)
{
    // Scripted by hand: the reply and all 488 acknowledgements wait in the
    // store from the start; behind them an acknowledgement of sector 492,
    // noise, the echo 0x80 and one byte more. The echo wait takes everything
    // up to the echo and leaves what follows it.
    const auto image = LoadImage(ErasedImage());
    TScriptedLink link;
    TRecordingObserver observer;
    TDeviceProtocol protocol(link, observer);
    link.SetOpen(true);
    link.Arrive("OK" + std::string(488, 'K') + "Kx\x7F\x80z", 0);

    ASSERT_FALSE(protocol.ConnectDevice());
    protocol.SendRom(*image);

    EXPECT_EQ(observer.Lines.back(), "Pr\xC3\xBC" "fsumme OK");
    EXPECT_EQ(link.PendingInput(), "z");
}

// ---------------------------------------------------------------------------
// Errors of the link pass out; the log keeps what was written.

TEST(Transfer, PutErrorPassesOutWithTheLinesSoFar)
{
    const auto image = LoadImage(ErasedImage());
    TSendFile command;
    // Byte 5 of sector 7: after "US", the start byte and sectors 4..6.
    const std::size_t failingByte = 2 + 1 + 3 * 128 + 5;
    command.Link.FailPutAt(failingByte, "Output buffer too small for block");

    try {
        command.Run(*image);
        FAIL() << "no error";
    } catch (const TLinkError& error) {
        EXPECT_STREQ(error.what(), "Output buffer too small for block");
    }
    EXPECT_EQ(command.TransferLines(), SectorOkLines(5, 7));
    EXPECT_EQ(command.Link.Puts().size(), failingByte);
    EXPECT_EQ(command.Protocol.Result(), TOutcome::None);
    EXPECT_TRUE(command.Link.IsOpen());
}

TEST(Transfer, CancelInAWaitPassesOut)
{
    const auto image = LoadImage(ErasedImage());
    TSendFile command({.AckDelayMs = 20});
    command.Link.OnProcessEvents([&] {
        if (command.Device.SectorsReceived() == 3)
            throw TCommandCancelled();
    });

    EXPECT_THROW(command.Run(*image), TCommandCancelled);
    EXPECT_EQ(command.TransferLines(), SectorOkLines(5, 6));
    EXPECT_EQ(command.TransferBytes().size(), 1u + 3 * 128);
}

TEST(Transfer, NextCommandAfterAFailureStartsAgainFromTheHandshake)
{
    const auto image = LoadImage(PatternImage());
    TScriptedLink link;
    TRecordingObserver observer;
    TDeviceProtocol protocol(link, observer);
    {
        TFakeDevice failing(link, {.StopBeforeSector = 7});
        ASSERT_FALSE(protocol.ConnectDevice());
        protocol.SendRom(*image);
        ASSERT_EQ(protocol.Result(), TOutcome::SectorFailed);
    }
    const std::size_t firstRun = link.Puts().size();
    observer.Lines.clear();

    TFakeDevice healthy(link);
    ASSERT_FALSE(protocol.ConnectDevice());
    protocol.SendRom(*image);

    EXPECT_EQ(protocol.Result(), TOutcome::ChecksumOk);
    EXPECT_EQ(link.PutBytes().substr(firstRun), "US" + ExpectedTransferBytes(*image));
    EXPECT_EQ(link.OpenCalls(), 2);
    EXPECT_EQ(link.CloseCalls(), 0);
}

TEST(Transfer, ImageWithoutAFileIsRefusedBeforeAnyByte)
{
    const THexFileToInt empty;
    TSendFile command;
    ASSERT_FALSE(command.Protocol.ConnectDevice());
    EXPECT_THROW(command.Protocol.SendRom(empty), std::logic_error);
    EXPECT_EQ(command.Link.PutBytes(), "US");
}

} // namespace

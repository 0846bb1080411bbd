// The firmware transfer on the scripted link: the bytes on the wire, the
// acknowledgement and echo waits, the log lines and what passes out.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "device_protocol.h"
#include "protocol_fixture.h"
#include "scripted_link.h"

namespace {

using namespace std::string_literals;
using namespace vessaro_test;
using TEcho = TFakeDeviceOptions::TEcho;

constexpr std::size_t kTransferBytes = 1 + 62592;

// One SendFile command as the front ends run it, on a scripted device.
class TSendFile {
public:
    // `lineBaud`: bytes take their line time and the output queue can fill
    // (0: they reach the device at once).
    explicit TSendFile(TFakeDeviceOptions options = {}, int lineBaud = 0)
        : Device(Link, std::move(options)), Protocol(Link, Observer)
    {
        if (lineBaud > 0)
            Link.ModelLine(lineBaud);
    }

    void Run(const TFirmwareImage& image)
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
// another gets the whole image, in order, and echoes the checksum; no sector
// goes before the acknowledgement that asks for it, however many bytes the
// device sends besides.

struct TCompleteCase {
    const char* Name;
    TFakeDeviceOptions Options;
    int LineBaud = 0; // 0: no line time, an output queue without bounds
};

void PrintTo(const TCompleteCase& c, std::ostream* os) { *os << c.Name; }

const TCompleteCase kCompleteCases[] = {
    {"Healthy", {}},
    {"HealthyOnA9600BaudLine", {}, 9600},
    {"ImmediateAcks", {.AckDelayMs = 0, .EchoDelayMs = 0}},
    {"AckJustInTime", {.AckDelayMs = 2750}},
    {"LowerCaseAck", {.Ack = "k"}},
    {"NoiseBeforeEachAck", {.NoiseBeforeAck = "\x00\xFFxO\x80"s}},
    // Each surplus "K" would let one more sector go ahead of the device; on a
    // real line they pile up until the output queue overflows.
    {"DoubleAck", {.DoubleAck = true}},
    {"DoubleAckOnA9600BaudLine", {.DoubleAck = true}, 9600},
    {"SurplusKFromTheHandshake", {.Reply = "OKK"}},
};

class CompleteTransfer : public ::testing::TestWithParam<TCompleteCase> {};

TEST_P(CompleteTransfer, WholeImageGoesOutInOrderAndTheEchoIsMatched)
{
    const TCompleteCase& c = GetParam();
    const auto image = MakeImage(PatternImage());
    TSendFile command(c.Options, c.LineBaud);

    ASSERT_NO_THROW(command.Run(image)); // "Output buffer too small for block" once sectors pile up

    EXPECT_EQ(command.TransferLines(), CompleteTransferLines(ExpectedChecksum(image), true));
    const std::string sent = command.TransferBytes();
    ASSERT_EQ(sent.size(), kTransferBytes);
    EXPECT_TRUE(sent == ExpectedTransferBytes(image)) << "bytes differ from the image";
    EXPECT_TRUE(command.Device.TransferComplete());
    EXPECT_EQ(command.Device.Checksum(), ExpectedChecksum(image));
    EXPECT_EQ(command.Protocol.Outcome().Kind, TOutcome::Ok);
    EXPECT_EQ(command.Device.BytesBeforeAck(), 0) << "sent a sector before its acknowledgement";
    EXPECT_TRUE(command.Link.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Transfer, CompleteTransfer, ::testing::ValuesIn(kCompleteCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Transfer, EveryByteIsItsOwnPutCharAndTheImageMatchesThePattern)
{
    // The image is checked against the pattern written to the file, not only
    // against what the loader gives back.
    const auto image = MakeImage(PatternImage());
    TSendFile command;
    command.Run(image);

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
    const auto image = MakeImage(ErasedImage());
    TSendFile command;
    command.Run(image);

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
    const auto image = MakeImage(PatternImage());
    TSendFile command({.StopBeforeSector = stop});

    command.Run(image);

    std::vector<std::string> expected = SectorOkLines(5, stop - 1);
    expected.push_back(SectorLine(stop, "FEHLER"));
    EXPECT_EQ(command.TransferLines(), expected);
    const std::size_t sent = 1 + static_cast<std::size_t>(stop - 4) * 128;
    EXPECT_EQ(command.TransferBytes(), ExpectedTransferBytes(image).substr(0, sent));
    EXPECT_GT(command.QuietTimeAtEnd(), 2750);
    EXPECT_LE(command.QuietTimeAtEnd(), 2805);
    EXPECT_EQ(command.Protocol.Outcome().Kind, TOutcome::SectorFailed);
    EXPECT_TRUE(command.Link.IsOpen());
}

// 5: silent right after the handshake (129 bytes out); 492: the last wait.
INSTANTIATE_TEST_SUITE_P(Transfer, StopBeforeSector, ::testing::Values(5, 6, 100, 492));

// A front end with a progress display of its own may leave out the lines of
// acknowledged sectors: they, and only they, come through their own hook,
// in order; a failed sector, the checksum and its verdict stay log lines.
class TFoldingObserver : public TRecordingObserver {
public:
    void AddSectorOkLog(std::string_view line) override { Folded.emplace_back(line); }
    std::vector<std::string> Folded;
};

TEST(Transfer, OnlyAcknowledgedSectorLinesComeThroughTheirHook)
{
    const auto image = MakeImage(PatternImage());
    for (const int stop : {0, 100}) {
        SCOPED_TRACE(stop);
        TScriptedLink link;
        TFakeDevice device(link, {.StopBeforeSector = stop});
        TFoldingObserver observer;
        TDeviceProtocol protocol(link, observer);
        ASSERT_FALSE(protocol.ConnectDevice());
        protocol.SendRom(image);

        EXPECT_EQ(observer.Folded, SectorOkLines(5, stop == 0 ? 492 : stop - 1));
        std::vector<std::string> logged = {"Verbindung mit Vessaro"};
        if (stop == 0) {
            logged.push_back(std::to_string(ExpectedChecksum(image)));
            logged.push_back("Pr\xC3\xBC" "fsumme OK");
        } else {
            logged.push_back(SectorLine(stop, "FEHLER"));
        }
        EXPECT_EQ(observer.Lines, logged);
    }
}

// ---------------------------------------------------------------------------
// Stale input: a byte received before the start byte, or before a sector is
// sent, never asks for a sector. Each case has the device stop acknowledging
// before `Stop`; a stale "K" would let that sector go and fail the next one.

struct TStaleCase {
    const char* Name;
    TFakeDeviceOptions Options;
    bool KDuringEvents; // a "K" arrives while the front end handles its events after each sector line
    int Stop;
};

void PrintTo(const TStaleCase& c, std::ostream* os) { *os << c.Name; }

const TStaleCase kStaleCases[] = {
    // The handshake's reply "OKK" leaves a "K" unread.
    {"KLeftFromTheHandshake", {.Reply = "OKK", .StopBeforeSector = 5}, false, 5},
    // The device acknowledges sector 98 with "KK": sector 99 goes on the
    // first, and the second must not release sector 100.
    {"SecondKOfADoubleAck", {.StopBeforeSector = 100, .DoubleAck = true}, false, 100},
    {"KDuringTheFrontEndsEvents", {.StopBeforeSector = 100}, true, 100},
};

class StaleInput : public ::testing::TestWithParam<TStaleCase> {};

TEST_P(StaleInput, NoStaleKReleasesASector)
{
    const TStaleCase& c = GetParam();
    const auto image = MakeImage(ErasedImage());
    TSendFile command(c.Options);
    if (c.KDuringEvents)
        command.Observer.OnEvents = [&] { command.Link.Arrive("K", command.Link.Now()); };

    command.Run(image);

    std::vector<std::string> expected = SectorOkLines(5, c.Stop - 1);
    expected.push_back(SectorLine(c.Stop, "FEHLER"));
    EXPECT_EQ(command.TransferLines(), expected);
    EXPECT_EQ(command.TransferBytes().size(), 1u + static_cast<std::size_t>(c.Stop - 4) * 128);
    EXPECT_EQ(command.Device.BytesBeforeAck(), 0);
    EXPECT_EQ(command.Protocol.Outcome().Kind, TOutcome::SectorFailed);
}

INSTANTIATE_TEST_SUITE_P(Transfer, StaleInput, ::testing::ValuesIn(kStaleCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Transfer, SurplusKAfterTheDropStillReleasesASectorEarly)
{
    // The limit no drop removes: a second "K" that comes after the next
    // sector has been queued is taken for the device's acknowledgement of it.
    const auto image = MakeImage(ErasedImage());
    TSendFile command({.DoubleAck = true, .SecondAckAfterMs = 1});

    command.Run(image);

    EXPECT_EQ(command.Protocol.Outcome().Kind, TOutcome::Ok);
    EXPECT_GT(command.Device.BytesBeforeAck(), 0);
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
    bool DoubleAck = false;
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
    // The second "K" of the acknowledgement before sector 492 is dropped with
    // it, so it cannot stand in for an echo that never comes.
    {"SurplusKIsNoEchoOf0x4B", {{0x1234, 0xCA}}, TEcho::None, 0, "75", false, true},
};

class EchoTable : public ::testing::TestWithParam<TEchoCase> {};

TEST_P(EchoTable, ChecksumLineAndVerdict)
{
    const TEchoCase& c = GetParam();
    const auto image = MakeImage(ErasedImage(c.Changes));
    TSendFile command({.DoubleAck = c.DoubleAck, .Echo = c.Echo, .FixedEcho = c.FixedEcho});

    command.Run(image);

    const std::vector<std::string> lines = command.TransferLines();
    ASSERT_EQ(lines.size(), 490u);
    EXPECT_EQ(lines[488], c.ChecksumLine);
    EXPECT_EQ(lines[489], c.Matched ? "Pr\xC3\xBC" "fsumme OK" : "Pr\xC3\xBC" "fsumme Fehler");
    EXPECT_EQ(command.Protocol.Outcome().Kind, c.Matched ? TOutcome::Ok : TOutcome::ChecksumFailed);
    if (!c.Matched) {
        EXPECT_GT(command.QuietTimeAtEnd(), 5500);
        EXPECT_LE(command.QuietTimeAtEnd(), 5555);
    }
}

INSTANTIATE_TEST_SUITE_P(Transfer, EchoTable, ::testing::ValuesIn(kEchoCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Transfer, EchoWaitDropsOtherBytesUntilTheChecksum)
{
    // Scripted by hand: a "K" after every sector but the last; after the last
    // an acknowledgement of it, noise, the echo 0x80 and one byte more, all
    // at once. The echo wait takes everything up to the echo and leaves what
    // follows it.
    const auto image = MakeImage(ErasedImage());
    TScriptedLink link;
    TRecordingObserver observer;
    TDeviceProtocol protocol(link, observer);
    link.SetOpen(true);
    link.Arrive("OK", 0);
    std::size_t imageBytes = 0;
    link.OnPut([&](std::uint8_t, std::int64_t atMs) {
        if (link.Puts().size() <= 3)
            return; // "US" and the start byte
        ++imageBytes;
        if (imageBytes == 62592)
            link.Arrive("Kx\x7F\x80z", atMs);
        else if (imageBytes % 128 == 0)
            link.Arrive("K", atMs);
    });

    ASSERT_FALSE(protocol.ConnectDevice());
    protocol.SendRom(image);

    EXPECT_EQ(observer.Lines.back(), "Pr\xC3\xBC" "fsumme OK");
    EXPECT_EQ(link.PendingInput(), "z");
}

// ---------------------------------------------------------------------------
// Errors of the link pass out; the log keeps what was written.

TEST(Transfer, PutErrorPassesOutWithTheLinesSoFar)
{
    const auto image = MakeImage(ErasedImage());
    TSendFile command;
    // Byte 5 of sector 7: after "US", the start byte and sectors 4..6.
    const std::size_t failingByte = 2 + 1 + 3 * 128 + 5;
    command.Link.FailPutAt(failingByte, "Output buffer too small for block");

    try {
        command.Run(image);
        FAIL() << "no error";
    } catch (const TLinkError& error) {
        EXPECT_STREQ(error.what(), "Output buffer too small for block");
    }
    EXPECT_EQ(command.TransferLines(), SectorOkLines(5, 7));
    EXPECT_EQ(command.Link.Puts().size(), failingByte);
    EXPECT_EQ(command.Protocol.Outcome().Kind, TOutcome::PortError);
    EXPECT_EQ(command.Protocol.Outcome().Error, "Output buffer too small for block");
    EXPECT_EQ(command.Protocol.Outcome().Sector, 7);
    EXPECT_TRUE(command.Link.IsOpen());
}

TEST(Transfer, CancelInAWaitPassesOut)
{
    const auto image = MakeImage(ErasedImage());
    TSendFile command({.AckDelayMs = 20});
    command.Link.OnProcessEvents([&] {
        if (command.Device.SectorsReceived() == 3)
            throw TCommandCancelled();
    });

    EXPECT_THROW(command.Run(image), TCommandCancelled);
    EXPECT_EQ(command.TransferLines(), SectorOkLines(5, 6));
    EXPECT_EQ(command.TransferBytes().size(), 1u + 3 * 128);
}

TEST(Transfer, NextCommandAfterAFailureStartsAgainFromTheHandshake)
{
    const auto image = MakeImage(PatternImage());
    TScriptedLink link;
    TRecordingObserver observer;
    TDeviceProtocol protocol(link, observer);
    {
        TFakeDevice failing(link, {.StopBeforeSector = 7});
        ASSERT_FALSE(protocol.ConnectDevice());
        protocol.SendRom(image);
        ASSERT_EQ(protocol.Outcome().Kind, TOutcome::SectorFailed);
    }
    const std::size_t firstRun = link.Puts().size();
    observer.Lines.clear();

    TFakeDevice healthy(link);
    ASSERT_FALSE(protocol.ConnectDevice());
    protocol.SendRom(image);

    EXPECT_EQ(protocol.Outcome().Kind, TOutcome::Ok);
    EXPECT_EQ(link.PutBytes().substr(firstRun), "US" + ExpectedTransferBytes(image));
    EXPECT_EQ(link.OpenCalls(), 2);
    EXPECT_EQ(link.CloseCalls(), 0);
}

TEST(Transfer, ImageWithoutAFileIsRefusedBeforeAnyByte)
{
    const TFirmwareImage empty;
    TSendFile command;
    ASSERT_FALSE(command.Protocol.ConnectDevice());
    EXPECT_THROW(command.Protocol.SendRom(empty), std::logic_error);
    EXPECT_EQ(command.Link.PutBytes(), "US");
}

} // namespace

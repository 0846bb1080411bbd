// The whole upload over a real pseudo-terminal: the protocol on TComPort
// against the simulated device (or, for a reply split across two attempts, a
// raw pty peer of our own). Slow paths are the ones the device dictates:
// 2.75 s for a missing acknowledgement, 5.5 s for a missing echo.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comport.h"
#include "devsim.h"
#include "device_protocol.h"
#include "protocol_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace vessaro_test;
using TClock = std::chrono::steady_clock;

constexpr std::uint32_t kFirstSent = 0x200;
constexpr std::uint32_t kEndSent = 0xF680;
const std::string kChecksumOk = "Pr\xC3\xBC" "fsumme OK";
const std::string kChecksumFailed = "Pr\xC3\xBC" "fsumme Fehler";

std::int64_t MsSince(TClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
}

// One SendFile command as the front ends run it, against a simulated device.
class TPtyCommand {
public:
    explicit TPtyCommand(TDevSimOptions options = {}) : Sim(std::move(options)), Protocol(Port, Observer)
    {
        Port.SetPortName(Sim.SlavePath());
    }

    void Run(const TFirmwareImage& image)
    {
        Observer.AddLog("Verbindungsaufnahme");
        if (Protocol.ConnectDevice())
            return;
        HandshakeBytes = Sim.Report().BytesReceived;
        SendRomStarted = TClock::now();
        Protocol.SendRom(image);
    }

    // Bytes of the transfer the device has taken, once it has read them all.
    std::uint64_t TransferBytesReceived() const { return Sim.Report().BytesReceived - HandshakeBytes; }

    TDeviceSimulator Sim; // outlives the port, as a device outlives the tool's use of it
    TComPort Port;
    TRecordingObserver Observer;
    TDeviceProtocol Protocol;
    std::uint64_t HandshakeBytes = 0;
    TClock::time_point SendRomStarted;
};

std::vector<std::string> ExpectedLog(std::vector<std::string> transferLines)
{
    std::vector<std::string> lines{"Verbindungsaufnahme", "Verbindung mit Vessaro"};
    lines.insert(lines.end(), transferLines.begin(), transferLines.end());
    return lines;
}

// ---------------------------------------------------------------------------
// Handshake variants: the device's reply, however it is dressed, makes contact.

struct TReplyCase {
    const char* Name;
    std::string Reply;
    std::chrono::milliseconds Delay;
};

void PrintTo(const TReplyCase& c, std::ostream* os) { *os << c.Name; }

class PtyHandshake : public ::testing::TestWithParam<TReplyCase> {};

TEST_P(PtyHandshake, ReplyMakesContact)
{
    const TReplyCase& c = GetParam();
    TPtyCommand command({.Reply = c.Reply, .ReplyDelay = c.Delay});

    EXPECT_FALSE(command.Protocol.ConnectDevice());

    EXPECT_EQ(command.Observer.Lines, std::vector<std::string>{"Verbindung mit Vessaro"});
    const TDevSimReport report = command.Sim.Report();
    ASSERT_GE(report.IdleBytes.size(), 2u);
    EXPECT_EQ(report.IdleBytes.size() % 2, 0u);
    EXPECT_EQ(report.IdleBytes[0], 'U');
    EXPECT_EQ(report.IdleBytes[1], 'S');
    EXPECT_TRUE(command.Port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Protocol, PtyHandshake,
                         ::testing::Values(TReplyCase{"UpperCase", "OK", 0ms},
                                           TReplyCase{"LowerCase", "ok", 0ms},
                                           TReplyCase{"CapitalO", "Ok", 0ms},
                                           TReplyCase{"DoubledO", "OOK", 0ms},
                                           TReplyCase{"BytesBefore", "\x00\xFFxyzOK"s, 0ms},
                                           TReplyCase{"LateReply", "OK", 80ms}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The device's end of a pty, driven by a script on every "US" it reads.
class TScriptedPtyDevice {
public:
    explicit TScriptedPtyDevice(std::vector<std::string> replies) : Replies_(std::move(replies))
    {
        Master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (Master_ < 0 || ::grantpt(Master_) != 0 || ::unlockpt(Master_) != 0)
            throw std::runtime_error("cannot open a pseudo-terminal");
        termios raw{};
        ::tcgetattr(Master_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(Master_, TCSANOW, &raw);
        SlavePath_ = ::ptsname(Master_);
        // Our own slave descriptor keeps the master from hanging up while the
        // tool has not opened the port yet.
        Slave_ = ::open(SlavePath_.c_str(), O_RDWR | O_NOCTTY);
        Thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    ~TScriptedPtyDevice()
    {
        Thread_.request_stop();
        Thread_.join();
        ::close(Slave_);
        ::close(Master_);
    }
    TScriptedPtyDevice(const TScriptedPtyDevice&) = delete;
    TScriptedPtyDevice& operator=(const TScriptedPtyDevice&) = delete;

    const std::string& SlavePath() const { return SlavePath_; }
    std::string Received() const
    {
        std::lock_guard lock(Mutex_);
        return Received_;
    }

private:
    void Serve(std::stop_token stop)
    {
        std::size_t requests = 0;
        while (!stop.stop_requested()) {
            pollfd fd{Master_, POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0 || !(fd.revents & POLLIN))
                continue;
            char buffer[256];
            const ssize_t n = ::read(Master_, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
                std::lock_guard lock(Mutex_);
                const bool request = !Received_.empty() && Received_.back() == 'U' && buffer[i] == 'S';
                Received_ += buffer[i];
                if (request && requests < Replies_.size()) {
                    const std::string& reply = Replies_[requests++];
                    if (::write(Master_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                        return;
                }
            }
        }
    }

    std::vector<std::string> Replies_;
    int Master_ = -1;
    int Slave_ = -1;
    std::string SlavePath_;
    mutable std::mutex Mutex_;
    std::string Received_;
    std::jthread Thread_;
};

TEST(Protocol, ReplySplitAcrossTwoAttemptsIsLostInBoth)
{
    // "O" reaches the first attempt's wait, "K" the second's (it is sent only
    // when the second "US" arrives, so after the first wait has ended); only
    // the third attempt's whole "OK" makes contact.
    TScriptedPtyDevice device({"O", "K", "OK"});
    TComPort port;
    port.SetPortName(device.SlavePath());
    TRecordingObserver observer;
    TDeviceProtocol protocol(port, observer);

    EXPECT_FALSE(protocol.ConnectDevice());
    EXPECT_EQ(device.Received(), "USUSUS");
}

// ---------------------------------------------------------------------------
// Complete uploads: the device gets the loaded image byte for byte and
// confirms the checksum.

struct TCompleteCase {
    const char* Name;
    TDevSimOptions Options;
    std::optional<TImageBytes> Image; // the pattern image when empty
    const char* ChecksumLine;         // nullptr: whatever the image gives
};

void PrintTo(const TCompleteCase& c, std::ostream* os) { *os << c.Name; }

class PtyComplete : public ::testing::TestWithParam<TCompleteCase> {};

TEST_P(PtyComplete, DeviceGetsTheImageAndConfirmsTheChecksum)
{
    const TCompleteCase& c = GetParam();
    const auto image = MakeImage(c.Image ? *c.Image : PatternImage());
    TPtyCommand command(c.Options);

    command.Run(image);

    const std::uint8_t checksum = ExpectedChecksum(image);
    if (c.ChecksumLine) {
        ASSERT_EQ(std::to_string(checksum), c.ChecksumLine) << "the test image is wrong";
    }
    EXPECT_EQ(command.Observer.Lines, ExpectedLog(CompleteTransferLines(checksum, true)));
    EXPECT_EQ(command.Protocol.Outcome().Kind, TOutcome::Ok);

    ASSERT_TRUE(command.Sim.WaitForTransferEnd(5s));
    const TDevSimReport report = command.Sim.Report();
    EXPECT_TRUE(report.TransferComplete);
    EXPECT_TRUE(report.EchoSent);
    EXPECT_EQ(report.Checksum, checksum);
    EXPECT_EQ(report.BytesBeforeAck, 0) << "a sector went before the device asked for it";
    EXPECT_EQ(command.TransferBytesReceived(), 1u + 62592u);
    ASSERT_EQ(report.Image.size(), 0x10000u);
    for (std::uint32_t offset = kFirstSent; offset < kEndSent; ++offset)
        ASSERT_EQ(report.Image[offset], image[offset]) << "offset " << offset;
    EXPECT_TRUE(command.Port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, PtyComplete,
    ::testing::Values(
        TCompleteCase{"Healthy", {}, std::nullopt, nullptr},
        TCompleteCase{"LowerCaseAck", {.LowerCaseAck = true}, std::nullopt, nullptr},
        TCompleteCase{"NoiseBeforeEachAck", {.NoiseBeforeAck = "\x00\xFFxO\x80"s}, std::nullopt, nullptr},
        // Surplus acknowledgements are dropped before each sector, so none
        // lets a sector go before the device, busy writing the previous one
        // to flash, has asked for it.
        TCompleteCase{"SurplusKFromTheHandshake", {.Reply = "OKK", .AckDelay = 5ms}, std::nullopt, nullptr},
        TCompleteCase{"DoubleAckAfterAFlashWrite", {.AckDelay = 5ms, .DoubleAck = true}, std::nullopt, nullptr},
        // An image the file leaves erased sums to 128 (echo 0x80); 0xFF -> 0x7F
        // at one offset brings it to 0 (echo 0x00).
        TCompleteCase{"ErasedChecksum128", {}, ErasedImage(), "128"},
        TCompleteCase{"ChecksumZero", {}, ErasedImage({{0x4000, 0x7F}}), "0"}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Devices that fail: the log says where, nothing more is sent, and the wait
// took the time the device was given (the lower bounds are the protocol's;
// the upper ones only prove that the wait ends).

TEST(Protocol, SilentAfterTheHandshakeFailsSector5After50Ticks)
{
    const auto image = MakeImage(PatternImage());
    TPtyCommand command({.StopBeforeSector = 5});

    command.Run(image);

    const std::int64_t waited = MsSince(command.SendRomStarted);
    EXPECT_EQ(command.Observer.Lines, ExpectedLog({"Sektor 005 FEHLER"}));
    EXPECT_EQ(command.Protocol.Outcome().Kind, TOutcome::SectorFailed);
    EXPECT_GT(waited, 2750);
    EXPECT_LT(waited, 10'000);
    EXPECT_EQ(command.TransferBytesReceived(), 129u);
    EXPECT_EQ(command.Sim.Report().SectorsReceived, 1);
}

TEST(Protocol, StopBeforeSectorNSendsNothingOfSectorN)
{
    const auto image = MakeImage(PatternImage());
    TPtyCommand command({.StopBeforeSector = 100});

    command.Run(image);

    std::vector<std::string> expected = SectorOkLines(5, 99);
    expected.push_back("Sektor 100 FEHLER");
    EXPECT_EQ(command.Observer.Lines, ExpectedLog(expected));
    EXPECT_EQ(command.TransferBytesReceived(), 1u + 96u * 128u);
    EXPECT_EQ(command.Sim.Report().SectorsReceived, 96);
}

TEST(Protocol, WrongEchoFailsTheChecksumAfter100Ticks)
{
    const auto image = MakeImage(PatternImage());
    TPtyCommand command({.Echo = TDevSimOptions::TEcho::Wrong});

    command.Run(image);

    ASSERT_EQ(command.Observer.Lines.size(), 2u + 490u);
    EXPECT_EQ(command.Observer.Lines[2 + 488], std::to_string(ExpectedChecksum(image)));
    EXPECT_EQ(command.Observer.Lines.back(), kChecksumFailed);
    EXPECT_EQ(command.Protocol.Outcome().Kind, TOutcome::ChecksumFailed);
    EXPECT_GT(MsSince(command.SendRomStarted), 5500);
}

TEST(Protocol, FarEndClosingMidTransferPassesOutPromptly)
{
    const auto image = MakeImage(PatternImage());
    TPtyCommand command({.CloseAfterSector = 50});

    try {
        command.Run(image);
        FAIL() << "no error";
    } catch (const TPortLost& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Serial port lost", 0), 0u) << error.what();
    }
    // Well before the 2.75 s an acknowledgement wait would take.
    EXPECT_LT(MsSince(command.SendRomStarted), 2000);
    const auto& lines = command.Observer.Lines;
    ASSERT_GE(lines.size(), 2u + 45u); // sectors 5..49 were acknowledged before the line went
    for (std::size_t i = 2; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(" OK"), std::string::npos) << lines[i];
    EXPECT_EQ(command.Protocol.Outcome().Kind, TOutcome::PortLost);
    EXPECT_EQ(command.Protocol.Outcome().Error.rfind("Serial port lost", 0), 0u);
}

} // namespace

// Whole uploads over the network: the protocol on TNetPort, through Debian's
// ser2net in front of a simulated device's pty (both kinds of port), and
// through the simulator's own network front.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "devsim.h"
#include "devsim_net.h"
#include "device_protocol.h"
#include "firmware_image.h"
#include "net_port.h"
#include "protocol_fixture.h"
#include "ser2net_process.h"
#include "unique_fd.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Found by argument-dependent lookup, for readable failures.
void PrintTo(TSer2Net::TMode mode, std::ostream* os)
{
    *os << (mode == TSer2Net::TMode::Rfc2217 ? "Rfc2217" : "Raw");
}

namespace {

const std::string kChecksumOk = "Pr\xC3\xBC" "fsumme OK";

using TMode = TSer2Net::TMode;
using vessaro_test::TRecordingObserver;

// An erased image (0xFF nearly everywhere, as a small program leaves most of
// the flash) with bytes that look like Telnet commands once an 0xFF before
// them is doubled (FF F0 = IAC SE, FF FA = IAC SB, FF FB 2C = IAC WILL
// COM-PORT-OPTION, ...), and a last byte chosen so that the checksum the
// device echoes is 0xFF as well.
TFirmwareImage TelnetLikeErasedImage()
{
    const std::vector<std::uint8_t> start{0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x01, 0xFF, 0xFB, 0x2C, 0xFF,
                                          0xFD, 0x00, 0x0D, 0x00, 0x0D, 0x0A, 0xFF, 0xFF, 0xFE, 0x4B};
    vessaro_test::TImageBytes changes;
    for (std::uint32_t i = 0; i < start.size(); ++i)
        changes[0x200 + i] = start[i];
    // The last byte sent makes up the difference: with it at 0xFF the sum is
    // `sum`; lowered by (sum - 0xFF) it becomes 0xFF.
    changes[0xF67F] = 0xFF;
    const std::uint8_t sum = vessaro_test::ExpectedChecksum(vessaro_test::MakeImage(vessaro_test::ErasedImage(changes)));
    changes[0xF67F] = static_cast<std::uint8_t>(0xFF + 0xFF - sum);
    return vessaro_test::MakeImage(vessaro_test::ErasedImage(changes));
}

// A SendFile command: contact, then the transfer. Errors of the link pass
// out, as they do to the front ends; the protocol's outcome records them.
void Upload(TDeviceProtocol& protocol, const TFirmwareImage& image)
{
    if (!protocol.ConnectDevice())
        protocol.SendRom(image);
}

// A SendFile command, timed by the test's own clock.
Clock::duration TimedUpload(TDeviceProtocol& protocol, const TFirmwareImage& image)
{
    const Clock::time_point start = Clock::now();
    Upload(protocol, image);
    return Clock::now() - start;
}

// What a complete, confirmed upload of `image` that took `wall` leaves behind.
void ExpectCompleteUpload(const TFirmwareImage& image, Clock::duration wall, const TDeviceProtocol& protocol,
                          const TRecordingObserver& observer, const TDeviceSimulator& sim)
{
    ASSERT_EQ(vessaro_test::ExpectedChecksum(image), 0xFF);
    EXPECT_EQ(protocol.Outcome().Kind, TOutcome::Ok) << protocol.Outcome().Error;
    // Timed on the port's clock, in milliseconds, from the open on (two
    // whole milliseconds apart may be up to one more than the time between);
    // the open on loopback is a small part of the command.
    EXPECT_GE(protocol.Outcome().Duration, wall / 2);
    EXPECT_LE(protocol.Outcome().Duration, wall + 1ms);
    ASSERT_EQ(observer.Lines.size(), 1u + 488u + 2u);
    EXPECT_EQ(observer.Lines.front(), "Verbindung mit Vessaro");
    EXPECT_EQ(observer.Lines[observer.Lines.size() - 2], "255");
    EXPECT_EQ(observer.Lines.back(), kChecksumOk);
    const TDevSimReport report = sim.Report();
    // The start byte, then the image's bytes as sent.
    const std::string expected = vessaro_test::ExpectedTransferBytes(image).substr(1);
    ASSERT_EQ(report.LastCompleteImage.size(), TFirmwareImage::kSize);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), report.LastCompleteImage.begin() + 0x200,
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
        << "the device received other bytes than the image holds";
    EXPECT_EQ(report.Checksum, 0xFF);
}

std::string ModeName(const ::testing::TestParamInfo<TMode>& info)
{
    return info.param == TMode::Rfc2217 ? "Rfc2217" : "Raw";
}

// ---------------------------------------------------------------------------
// Through ser2net.

class Ser2NetTest : public ::testing::TestWithParam<TMode> {
protected:
    void SetUp() override
    {
        if (!TSer2Net::Program())
            GTEST_SKIP() << "ser2net is not installed";
    }
};

using Ser2NetUpload = Ser2NetTest;

TEST_P(Ser2NetUpload, CompleteUploadIsByteExact)
{
    TDeviceSimulator sim;
    TSer2Net server(GetParam(), sim.SlavePath());
    const auto image = TelnetLikeErasedImage();
    TNetPort port;
    port.SetPortName(server.PortName(GetParam()));
    TRecordingObserver observer;
    TDeviceProtocol protocol(port, observer);

    const Clock::duration wall = TimedUpload(protocol, image);
    ExpectCompleteUpload(image, wall, protocol, observer, sim);
    if (HasFailure())
        ADD_FAILURE() << "ser2net's log:\n" << server.Log();
}

TEST_P(Ser2NetUpload, ServerKilledMidUploadIsALostPort)
{
    TDeviceSimulator sim;
    TSer2Net server(GetParam(), sim.SlavePath());
    const auto image = TelnetLikeErasedImage();
    TNetPort port;
    port.SetPortName(server.PortName(GetParam()));
    TRecordingObserver observer;
    std::optional<Clock::time_point> killed;
    observer.OnEvents = [&] {
        if (!killed && !observer.Progress.empty() && observer.Progress.back().Sector >= 100) {
            server.Kill();
            killed = Clock::now();
        }
    };
    TDeviceProtocol protocol(port, observer);

    const std::string lost = "Serial port lost: the connection to 127.0.0.1:" + std::to_string(server.Port()) +
                             " was closed";
    try {
        Upload(protocol, image);
        FAIL() << "the upload went on after the server was gone";
    } catch (const TPortLost& error) {
        EXPECT_EQ(error.what(), lost);
    }
    ASSERT_TRUE(killed);
    // Well before a missing acknowledgement would end the wait (50 ticks).
    EXPECT_LT(Clock::now() - *killed, 1500ms);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(protocol.Outcome().Kind, TOutcome::PortLost);
    EXPECT_EQ(protocol.Outcome().Error, lost);
    EXPECT_GE(protocol.Outcome().Sector, 100);
}

INSTANTIATE_TEST_SUITE_P(NetUpload, Ser2NetUpload, ::testing::Values(TMode::Raw, TMode::Rfc2217), ModeName);

using Ser2NetLine = Ser2NetTest;

TEST_P(Ser2NetLine, Rfc2217SetsTheLineRawKeepsTheServers)
{
    // ser2net is set up for 19200 baud, even parity, 7 data bits, 2 stop bits
    // and RTS/CTS flow control: an rfc2217:// port sets 9600 8N1 without
    // flow control at connect; over socket:// the server's own settings
    // stay. (A pty keeps the speed, the stop bits and the flow control as
    // set, but always reports 8 data bits without parity; those two are
    // checked against the simulator's front and scripted servers instead.)
    TDeviceSimulator sim;
    const TUniqueFd line(::open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(line);
    TSer2Net server(GetParam(), sim.SlavePath(), "19200e72,rtscts");
    TNetPort port;
    port.SetPortName(server.PortName(GetParam()));
    port.SetOpen(true);
    // A round trip after the open: ser2net has opened and set the pty by then.
    port.PutString("US");
    ASSERT_TRUE(port.WaitForString("OK", 20, true, false)) << server.Log();

    termios tio{};
    ASSERT_EQ(::tcgetattr(line.Get(), &tio), 0);
    if (GetParam() == TMode::Rfc2217) {
        EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
        EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B9600));
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & PARENB, 0u);
        EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
    } else {
        EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B19200));
        EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
        EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(NetUpload, Ser2NetLine, ::testing::Values(TMode::Raw, TMode::Rfc2217), ModeName);

TEST(NetUploadErrors, Rfc2217AgainstARawSer2NetSuggestsSocket)
{
    if (!TSer2Net::Program())
        GTEST_SKIP() << "ser2net is not installed";
    TDeviceSimulator sim;
    TSer2Net server(TMode::Raw, sim.SlavePath());
    TNetPort port;
    port.SetPortName(server.PortName(TMode::Rfc2217));
    TRecordingObserver observer;
    TDeviceProtocol protocol(port, observer);
    const auto image = TelnetLikeErasedImage();
    try {
        Upload(protocol, image);
        FAIL() << "a raw server passed for an RFC 2217 one";
    } catch (const TPortLost& error) {
        FAIL() << "a port that never opened is no lost port: " << error.what();
    } catch (const TLinkError& error) {
        const std::string address = "127.0.0.1:" + std::to_string(server.Port());
        EXPECT_STREQ(error.what(), ("rfc2217://" + address +
                                    ": the server did not answer the RFC 2217 negotiation (COM-PORT-OPTION) "
                                    "within 3 s; if it is a raw TCP port, use socket://" + address)
                                       .c_str());
    }
    EXPECT_EQ(sim.Report().TransfersStarted, 0);
    EXPECT_EQ(protocol.Outcome().Kind, TOutcome::PortError);
}

// ---------------------------------------------------------------------------
// Through the simulator's own network front.

class DevSimNetUpload : public ::testing::TestWithParam<TMode> {
protected:
    TDevSimNetMode FrontMode() const
    {
        return GetParam() == TMode::Rfc2217 ? TDevSimNetMode::Rfc2217 : TDevSimNetMode::Raw;
    }
};

TEST_P(DevSimNetUpload, CompleteUploadIsByteExactAgainOnANewConnection)
{
    TDevSimNetServer server("127.0.0.1:0", FrontMode());
    const auto image = TelnetLikeErasedImage();
    for (int connection = 1; connection <= 2; ++connection) {
        TNetPort port;
        port.SetPortName(server.PortName());
        TRecordingObserver observer;
        TDeviceProtocol protocol(port, observer);
        const Clock::duration wall = TimedUpload(protocol, image);
        ExpectCompleteUpload(image, wall, protocol, observer, server.Simulator());
    }
    EXPECT_EQ(server.ConnectionsServed(), 2);
    EXPECT_EQ(server.Simulator().Report().TransfersCompleted, 2);
}

INSTANTIATE_TEST_SUITE_P(NetUpload, DevSimNetUpload, ::testing::Values(TMode::Raw, TMode::Rfc2217), ModeName);

}  // namespace

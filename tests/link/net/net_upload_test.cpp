// Whole uploads over the network: the protocol on TNetPort, through Debian's
// ser2net in front of a simulated device's pty (both kinds of port), and
// through the simulator's own network front.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Hexfiletorom.h"
#include "devsim.h"
#include "devsim_net.h"
#include "device_protocol.h"
#include "net_port.h"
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

constexpr int kFirstSent = 0x200;
constexpr int kEndSent = 0xF680;
const std::string kChecksumOk = "Pr\xC3\xBC" "fsumme OK";

using TMode = TSer2Net::TMode;

// An erased image (0xFF nearly everywhere, as a small program leaves most of
// the flash) with bytes that look like Telnet commands once an 0xFF before
// them is doubled (FF F0 = IAC SE, FF FA = IAC SB, FF FB 2C = IAC WILL
// COM-PORT-OPTION, ...), and a last byte chosen so that the checksum the
// device echoes is 0xFF as well.
class TErasedImage {
public:
    TErasedImage()
    {
        const std::vector<std::uint8_t> start{0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x01, 0xFF, 0xFB, 0x2C, 0xFF,
                                              0xFD, 0x00, 0x0D, 0x00, 0x0D, 0x0A, 0xFF, 0xFF, 0xFE, 0x4B};
        Bytes.assign(THexFileToInt::kImageSize, 0xFF);
        std::copy(start.begin(), start.end(), Bytes.begin() + kFirstSent);
        std::uint8_t sum = 0;
        for (int offset = kFirstSent; offset < kEndSent - 1; ++offset)
            sum = static_cast<std::uint8_t>(sum + Bytes[offset]);
        Bytes[kEndSent - 1] = static_cast<std::uint8_t>(0xFF - sum);

        std::string hex = Record(kFirstSent, {Bytes.begin() + kFirstSent, Bytes.begin() + kFirstSent + 16}) +
                          Record(kFirstSent + 16, {Bytes.begin() + kFirstSent + 16, Bytes.begin() + kFirstSent + 32}) +
                          Record(kEndSent - 1, {Bytes[kEndSent - 1]}) + ":00000001FF\n";
        char path[] = "/tmp/vessaro_net_upload_XXXXXX.hex";
        const int fd = ::mkstemps(path, 4);
        ::close(fd);
        std::ofstream(path, std::ios::binary) << hex;
        Image.LoadFile(path);
        std::remove(path);
    }

    std::uint8_t Checksum() const
    {
        std::uint8_t sum = 0;
        for (int offset = kFirstSent; offset < kEndSent; ++offset)
            sum = static_cast<std::uint8_t>(sum + Bytes[offset]);
        return sum;
    }

    std::vector<std::uint8_t> Bytes;
    THexFileToInt Image;

private:
    static std::string Record(int address, const std::vector<std::uint8_t>& data)
    {
        char text[80];
        int n = std::snprintf(text, sizeof text, ":%02X%04X00", static_cast<unsigned>(data.size()),
                              static_cast<unsigned>(address));
        unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF);
        for (const std::uint8_t byte : data) {
            n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%02X", byte);
            sum += byte;
        }
        std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        return text;
    }
};

class TLogObserver : public TProtocolObserver {
public:
    void AddLog(std::string_view line) override { Lines.emplace_back(line); }
    void ProcessEvents() override { QCoreApplication::processEvents(); }
    void OnProgress(const TTransferProgress& progress) override
    {
        if (OnProgressHook)
            OnProgressHook(progress);
    }

    std::vector<std::string> Lines;
    std::function<void(const TTransferProgress&)> OnProgressHook;
};

// A SendFile command on `port`: contact, then the transfer.
TDeviceProtocol::TOutcome Upload(TNetPort& port, const THexFileToInt& image, TLogObserver& observer)
{
    TDeviceProtocol protocol(port, observer);
    if (protocol.ConnectDevice())
        return protocol.Result();
    protocol.SendRom(image);
    return protocol.Result();
}

// What a complete, confirmed upload of `image` leaves behind.
void ExpectCompleteUpload(const TErasedImage& image, const TLogObserver& observer, const TDeviceSimulator& sim)
{
    ASSERT_EQ(image.Checksum(), 0xFF);
    ASSERT_EQ(observer.Lines.size(), 1u + 488u + 2u);
    EXPECT_EQ(observer.Lines.front(), "Verbindung mit Vessaro");
    EXPECT_EQ(observer.Lines[observer.Lines.size() - 2], "255");
    EXPECT_EQ(observer.Lines.back(), kChecksumOk);
    const TDevSimReport report = sim.Report();
    ASSERT_EQ(report.LastCompleteImage.size(), image.Bytes.size());
    EXPECT_TRUE(std::equal(image.Bytes.begin() + kFirstSent, image.Bytes.begin() + kEndSent,
                           report.LastCompleteImage.begin() + kFirstSent))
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
    TErasedImage image;
    TNetPort port;
    port.SetPortName(server.PortName(GetParam()));
    TLogObserver observer;

    EXPECT_EQ(Upload(port, image.Image, observer), TDeviceProtocol::TOutcome::ChecksumOk) << server.Log();
    ExpectCompleteUpload(image, observer, sim);
}

TEST_P(Ser2NetUpload, ServerKilledMidUploadIsALostPort)
{
    TDeviceSimulator sim;
    TSer2Net server(GetParam(), sim.SlavePath());
    TErasedImage image;
    TNetPort port;
    port.SetPortName(server.PortName(GetParam()));
    TLogObserver observer;
    std::optional<Clock::time_point> killed;
    observer.OnProgressHook = [&](const TTransferProgress& progress) {
        if (progress.Sector == 100 && !killed) {
            server.Kill();
            killed = Clock::now();
        }
    };

    try {
        Upload(port, image.Image, observer);
        FAIL() << "the upload went on after the server was gone";
    } catch (const TLinkError& error) {
        EXPECT_STREQ(error.what(), ("Serial port lost: the connection to 127.0.0.1:" +
                                    std::to_string(server.Port()) + " was closed").c_str());
    }
    ASSERT_TRUE(killed);
    // Well before a missing acknowledgement would end the wait (50 ticks).
    EXPECT_LT(Clock::now() - *killed, 1500ms);
    EXPECT_FALSE(port.IsOpen());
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
    TLogObserver observer;
    TErasedImage image;
    try {
        Upload(port, image.Image, observer);
        FAIL() << "a raw server passed for an RFC 2217 one";
    } catch (const TLinkError& error) {
        const std::string address = "127.0.0.1:" + std::to_string(server.Port());
        EXPECT_STREQ(error.what(), ("rfc2217://" + address +
                                    ": the server did not answer the RFC 2217 negotiation (COM-PORT-OPTION) "
                                    "within 3 s; if it is a raw TCP port, use socket://" + address)
                                       .c_str());
    }
    EXPECT_EQ(sim.Report().TransfersStarted, 0);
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
    TErasedImage image;
    for (int connection = 1; connection <= 2; ++connection) {
        TNetPort port;
        port.SetPortName(server.PortName());
        TLogObserver observer;
        EXPECT_EQ(Upload(port, image.Image, observer), TDeviceProtocol::TOutcome::ChecksumOk);
        ExpectCompleteUpload(image, observer, server.Simulator());
    }
    EXPECT_EQ(server.ConnectionsServed(), 2);
    EXPECT_EQ(server.Simulator().Report().TransfersCompleted, 2);
}

INSTANTIATE_TEST_SUITE_P(NetUpload, DevSimNetUpload, ::testing::Values(TMode::Raw, TMode::Rfc2217), ModeName);

}  // namespace

// vessaro-flash on network ports, end to end: the real binary through
// Debian's ser2net in front of a simulated device, through vessaro-devsim's
// own network front, and against servers that refuse, vanish or speak the
// other kind - with its exit codes, stdout and stderr as a script sees them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "devsim.h"
#include "devsim_net.h"
#include "hex_fixture.h"
#include "scenario.h"
#include "ser2net_process.h"

namespace {

const std::string kChecksumOk = "Pr\xC3\xBC" "fsumme OK";
constexpr int kFirstSent = 0x200;
constexpr int kEndSent = 0xF680;
// Bounds on waits that must end; generous, they only keep a fault from hanging the run.
constexpr std::chrono::seconds kRunLimit{120};
constexpr std::chrono::seconds kStartLimit{60};

std::string Lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

TDevSimOptions Scenario(const std::string& words)
{
    TDevSimOptions options;
    if (!words.empty())
        ApplyScenarioWord(words, options);
    return options;
}

class TCliNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Dir_.isValid());
        // Checksum 0xFF, and the erased gaps of the image are 0xFF too: on an
        // RFC 2217 port every one of them travels doubled.
        Fixture_ = MakeHexFixtureWithChecksum(0xFF);
        HexPath_ = Dir_.filePath("fw.hex").toStdString();
        QFile file(QString::fromStdString(HexPath_));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Fixture_.Text.data(), static_cast<qint64>(Fixture_.Text.size()));
    }

    static void SkipWithoutSer2Net()
    {
        if (!TSer2Net::Program())
            GTEST_SKIP() << "ser2net is not installed";
    }

    // Runs vessaro-flash to its end.
    static TChildProcess& Run(TChildProcess& flash)
    {
        EXPECT_TRUE(flash.WaitForEnd(kRunLimit)) << "vessaro-flash did not end";
        return flash;
    }

    TChildProcess Flash(const std::vector<std::string>& ports) const
    {
        std::vector<std::string> args{VESSARO_FLASH_BIN};
        for (const auto& port : ports)
            args.insert(args.end(), {"--port", port});
        args.push_back(HexPath_);
        return TChildProcess(args);
    }

    // The bytes sent, as the device received them, are the file's.
    void ExpectReceivedExactly(const std::vector<std::uint8_t>& image) const
    {
        ASSERT_EQ(image.size(), 0x10000u);
        for (int offset = kFirstSent; offset < kEndSent; ++offset)
            ASSERT_EQ(image[static_cast<std::size_t>(offset)], Fixture_.Image[static_cast<std::size_t>(offset)])
                << "at offset " << offset;
    }

    QTemporaryDir Dir_;
    THexFixture Fixture_;
    std::string HexPath_;
};

// ---------------------------------------------------------------- through ser2net

struct TModeCase {
    const char* Name;
    TSer2Net::TMode Mode;
};

class CliThroughSer2Net : public TCliNetTest, public ::testing::WithParamInterface<TModeCase> {};

TEST_P(CliThroughSer2Net, UploadsByteExactly)
{
    SkipWithoutSer2Net();
    TDeviceSimulator device;
    TSer2Net server(GetParam().Mode, device.SlavePath());
    const std::string port = server.PortName(GetParam().Mode);

    TChildProcess flash = Flash({port});
    Run(flash);
    EXPECT_EQ(flash.ExitCode(), 0) << flash.Err();
    EXPECT_EQ(flash.Out(), Lines(CompleteUploadLines(0xFF)));
    EXPECT_NE(flash.Err().find("vessaro-flash: " + port + ": firmware confirmed by the device: 62592 bytes, "
                                                           "checksum 0xFF"),
              std::string::npos)
        << flash.Err();
    ASSERT_TRUE(device.WaitForTransferEnd(std::chrono::seconds(10)));
    const TDevSimReport report = device.Report();
    EXPECT_TRUE(report.EchoSent);
    ExpectReceivedExactly(report.Image);
}

INSTANTIATE_TEST_SUITE_P(Modes, CliThroughSer2Net,
                         ::testing::Values(TModeCase{"Raw", TSer2Net::TMode::Raw},
                                           TModeCase{"Rfc2217", TSer2Net::TMode::Rfc2217}),
                         [](const auto& info) { return std::string(info.param.Name); });

// One device behind each kind of server, at once: each gets the whole image.
TEST_F(TCliNetTest, TwoNetworkPortsAtOnce)
{
    SkipWithoutSer2Net();
    TDeviceSimulator rawDevice;
    TDeviceSimulator telnetDevice;
    TSer2Net raw(TSer2Net::TMode::Raw, rawDevice.SlavePath());
    TSer2Net telnet(TSer2Net::TMode::Rfc2217, telnetDevice.SlavePath());
    const std::string rawPort = raw.PortName(TSer2Net::TMode::Raw);
    const std::string telnetPort = telnet.PortName(TSer2Net::TMode::Rfc2217);

    TChildProcess flash = Flash({rawPort, telnetPort});
    Run(flash);
    EXPECT_EQ(flash.ExitCode(), 0) << flash.Err();
    for (const std::string& port : {rawPort, telnetPort})
        EXPECT_NE(flash.Err().find("vessaro-flash: " + port + ": firmware confirmed by the device"), std::string::npos)
            << flash.Err();
    for (TDeviceSimulator* device : {&rawDevice, &telnetDevice}) {
        ASSERT_TRUE(device->WaitForTransferEnd(std::chrono::seconds(10)));
        EXPECT_TRUE(device->Report().EchoSent);
        ExpectReceivedExactly(device->Report().Image);
    }
}

// The server goes away in the middle of the transfer: the upload ends at
// once as on a lost local port, and never claims a checksum.
TEST_F(TCliNetTest, ServerKilledMidUploadIsALostPort)
{
    SkipWithoutSer2Net();
    // Paced, so that the transfer is still running when the server dies.
    TDeviceSimulator device(Scenario("baud=38400"));
    TSer2Net server(TSer2Net::TMode::Raw, device.SlavePath());
    const std::string port = server.PortName(TSer2Net::TMode::Raw);

    TChildProcess flash = Flash({port});
    ASSERT_TRUE(flash.WaitForOutput("Sektor 050 OK", kStartLimit)) << flash.Err();
    server.Kill();
    Run(flash);
    EXPECT_EQ(flash.ExitCode(), 2);
    EXPECT_EQ(flash.Out().find(kChecksumOk), std::string::npos) << flash.Out();
    EXPECT_NE(flash.Err().find("vessaro-flash: " + port + ": Serial port lost: the connection to 127.0.0.1:" +
                               std::to_string(server.Port()) + " was closed, at sector "),
              std::string::npos)
        << flash.Err();
}

// ---------------------------------------------------------------- refusals

struct TRefusalCase {
    const char* Name;
    // The --port argument, given a loopback port where nothing listens and
    // one where a raw server does.
    std::string (*Port)(std::uint16_t closed, std::uint16_t raw);
    // The verdict after "vessaro-flash: PORT: ", with {port} for the port and
    // {raw} for the raw server's port number.
    std::string Verdict;
};

std::string Replace(std::string text, const std::string& what, const std::string& with)
{
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

class CliNetRefusal : public TCliNetTest, public ::testing::WithParamInterface<TRefusalCase> {};

TEST_P(CliNetRefusal, NamesThePortAndExitsTwo)
{
    TDevSimNetServer raw("127.0.0.1:0", TDevSimNetMode::Raw);
    const std::string port = GetParam().Port(FreePort(), raw.Port());

    TChildProcess flash = Flash({port});
    Run(flash);
    EXPECT_EQ(flash.ExitCode(), 2);
    EXPECT_EQ(flash.Out(), "");
    // The last line is the verdict, and no list of serial ports follows: it
    // has nothing to do with a network port.
    const std::string verdict = "vessaro-flash: " + port + ": " +
                                Replace(Replace(GetParam().Verdict, "{port}", port), "{raw}", std::to_string(raw.Port())) + "\n";
    ASSERT_GE(flash.Err().size(), verdict.size()) << flash.Err();
    EXPECT_EQ(flash.Err().substr(flash.Err().size() - verdict.size()), verdict) << flash.Err();
    EXPECT_EQ(flash.Err().find("serial ports"), std::string::npos) << flash.Err();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CliNetRefusal,
    ::testing::Values(
        TRefusalCase{"RawRefused",
                     [](std::uint16_t closed, std::uint16_t) { return "socket://127.0.0.1:" + std::to_string(closed); },
                     "connection refused"},
        TRefusalCase{"Rfc2217Refused",
                     [](std::uint16_t closed, std::uint16_t) { return "rfc2217://127.0.0.1:" + std::to_string(closed); },
                     "connection refused"},
        TRefusalCase{"Unresolvable", [](std::uint16_t, std::uint16_t) { return std::string("socket://no-such-host.invalid:4001"); },
                     "host no-such-host.invalid cannot be resolved"},
        // A raw TCP port asked for RFC 2217 never answers the negotiation.
        TRefusalCase{"Rfc2217OnARawPort",
                     [](std::uint16_t, std::uint16_t raw) { return "rfc2217://127.0.0.1:" + std::to_string(raw); },
                     "the server did not answer the RFC 2217 negotiation (COM-PORT-OPTION) within 3 s; if it is a "
                     "raw TCP port, use socket://127.0.0.1:{raw}"}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------- vessaro-devsim's network front

struct TDevSimCase {
    const char* Name;
    const char* Option;
    const char* Scheme;
};

class CliToDevSimOverTcp : public TCliNetTest, public ::testing::WithParamInterface<TDevSimCase> {};

// No serial server in between: vessaro-devsim serves the device itself and
// saves what it received.
TEST_P(CliToDevSimOverTcp, UploadsByteExactly)
{
    const std::string saved = Dir_.filePath("saved.bin").toStdString();
    TChildProcess devsim({VESSARO_DEVSIM_BIN, GetParam().Option, "0", "--once", "--save", saved});
    ASSERT_TRUE(devsim.WaitForOutput("\n", kStartLimit)) << devsim.Err();
    const std::string port = devsim.Out().substr(0, devsim.Out().find('\n'));
    ASSERT_EQ(port.rfind(std::string(GetParam().Scheme) + "127.0.0.1:", 0), 0u) << port;

    TChildProcess flash = Flash({port});
    Run(flash);
    EXPECT_EQ(flash.ExitCode(), 0) << flash.Err();
    EXPECT_EQ(flash.Out(), Lines(CompleteUploadLines(0xFF)));

    ASSERT_TRUE(devsim.WaitForEnd(kRunLimit));
    EXPECT_EQ(devsim.ExitCode(), 0) << devsim.Err();
    QFile file(QString::fromStdString(saved));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ExpectReceivedExactly(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

INSTANTIATE_TEST_SUITE_P(Modes, CliToDevSimOverTcp,
                         ::testing::Values(TDevSimCase{"Raw", "--tcp", "socket://"},
                                           TDevSimCase{"Rfc2217", "--rfc2217", "rfc2217://"}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace

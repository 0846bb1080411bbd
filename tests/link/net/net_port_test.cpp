// TNetPort against servers of the test's own on the loopback address: a
// scripted TCP peer (raw, or answering Telnet as a serial server does) and the
// simulator's network front. What every port does alike is in link/contract;
// here what is the network port's own (its open, Telnet on the wire, its
// words, a hostile server).
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devsim_net.h"
#include "event_pump.h"
#include "net_port.h"
#include "tcp_peer.h"
#include "telnet_codec.h"
#include "unique_fd.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using vessaro_test::Clock;
using vessaro_test::PumpUntil;
using vessaro_test::Since;

namespace {

constexpr std::string_view kRawScheme = "socket://";
constexpr std::string_view kRfc2217Scheme = "rfc2217://";

std::string AllByteValues()
{
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    return bytes;
}

std::string Escaped(std::string_view data)
{
    std::string wire;
    telnet::Escape(data, wire);
    return wire;
}

void PumpFor(std::chrono::milliseconds time)
{
    PumpUntil([] { return false; }, time);
}

// The message of the TLinkError that `action` throws; nullopt if none. A
// lost port is a failure here: an open that fails or a full queue is none.
template <typename Action>
std::optional<std::string> LinkErrorOf(Action action)
{
    try {
        action();
    } catch (const TPortLost& lost) {
        ADD_FAILURE() << "a lost port, where another error of the link was due: " << lost.what();
        return std::string(lost.what());
    } catch (const TLinkError& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

// The kind of the TLinkError that `action` throws; nullopt if none.
template <typename Action>
std::optional<TLinkErrorKind> LinkErrorKindOf(Action action)
{
    try {
        action();
    } catch (const TLinkError& error) {
        return error.Kind();
    }
    return std::nullopt;
}

// The message of the TPortLost that `action` throws; nullopt if none (any
// other error passes on and fails the test).
template <typename Action>
std::optional<std::string> PortLostOf(Action action)
{
    try {
        action();
    } catch (const TPortLost& lost) {
        return std::string(lost.what());
    }
    return std::nullopt;
}

// A loopback port with nobody listening.
std::uint16_t UnusedPort()
{
    const TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// This process's socket connected to loopback `port`, found among its
// descriptors; -1 when there is none.
int SocketTo(std::uint16_t port)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (fd > 2 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            found = fd;
    }
    ::closedir(dir);
    return found;
}

// TCP_NODELAY of this process's socket connected to loopback `port`, found
// among its descriptors; nullopt when there is none.
std::optional<bool> NoDelayOfSocketTo(std::uint16_t port)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return std::nullopt;
    std::optional<bool> found;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
            continue;
        int value = 0;
        socklen_t size = sizeof value;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0)
            found = value != 0;
    }
    ::closedir(dir);
    return found;
}

// ---------------------------------------------------------------------------
// Opening: what ends a connection attempt, and how.

TEST(NetPortOpen, MalformedNameIsRefusedByName)
{
    TNetPort port;
    port.SetPortName("socket://serial-pi");
    EXPECT_EQ(LinkErrorOf([&] { port.SetOpen(true); }),
              "Invalid network port \"socket://serial-pi\": no port given; expected socket://HOST:PORT");
    EXPECT_FALSE(port.IsOpen());
}

TEST(NetPortOpen, RefusedConnectionNamesThePort)
{
    const std::string name = "socket://127.0.0.1:" + std::to_string(UnusedPort());
    TNetPort port;
    port.SetPortName(name);
    EXPECT_EQ(LinkErrorOf([&] { port.SetOpen(true); }), "Cannot connect to " + name + ": connection refused");
    EXPECT_EQ(LinkErrorKindOf([&] { port.SetOpen(true); }), TLinkErrorKind::Refused);
    EXPECT_FALSE(port.IsOpen());
}

TEST(NetPortOpen, HostThatCannotBeResolvedIsNamed)
{
    // A name the resolver refuses by its form (an empty label), so the test
    // asks no name server.
    TNetPort port;
    port.SetPortName("rfc2217://no..such.host:2217");
    EXPECT_EQ(LinkErrorOf([&] { port.SetOpen(true); }),
              "Cannot connect to rfc2217://no..such.host:2217: host no..such.host cannot be resolved");
    EXPECT_EQ(LinkErrorKindOf([&] { port.SetOpen(true); }), TLinkErrorKind::Unreachable);
}

TEST(NetPortOpen, LimitsDefaultToTheDocumentedValues)
{
    const TNetTimeouts limits;
    EXPECT_EQ(limits.Connect, 5000ms);
    EXPECT_EQ(limits.Negotiation, 3000ms);
}

TEST(NetPortOpen, ConnectingEndsAtItsLimit)
{
    // A listener whose queue is full drops further connection requests
    // unanswered, like a host that does not answer.
    const TUniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.Get(), 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    const TUniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(filler.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const std::string name = "socket://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    TNetPort port({.Connect = 300ms});
    port.SetPortName(name);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(LinkErrorOf([&] { port.SetOpen(true); }), "Cannot connect to " + name + ": no answer within 300 ms");
    EXPECT_GE(Since(start), 290ms);
    EXPECT_LT(Since(start), 3000ms);
}

struct TNegotiationCase {
    const char* Name;
    bool Telnet;  // false: a raw server, which never answers
    TServerScript Script;
    std::string Expected;  // "@" stands for the port's HOST:PORT
    bool Slow;             // ends by the negotiation's limit (300 ms here)
};

void PrintTo(const TNegotiationCase& c, std::ostream* os) { *os << c.Name; }

class NetPortNegotiation : public ::testing::TestWithParam<TNegotiationCase> {};

TEST_P(NetPortNegotiation, FailureNamesPortAndCause)
{
    const TNegotiationCase& c = GetParam();
    TTcpPeer peer(c.Telnet ? TelnetServer(c.Script) : TTcpPeer::TResponder{});
    const std::string address = "127.0.0.1:" + std::to_string(peer.Port());
    std::string expected = c.Expected;
    for (std::size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@'))
        expected.replace(at, 1, address);

    TNetPort port({.Negotiation = 300ms});
    port.SetPortName(peer.Name(kRfc2217Scheme));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(LinkErrorOf([&] { port.SetOpen(true); }), expected);
    if (c.Slow) {
        EXPECT_GE(Since(start), 290ms);
    }
    EXPECT_LT(Since(start), c.Slow ? 3000ms : 1000ms);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(peer.WaitClosedByTool(2s));
}

INSTANTIATE_TEST_SUITE_P(
    NetPort, NetPortNegotiation,
    ::testing::Values(
        TNegotiationCase{"RawServer", false, {},
                         "rfc2217://@: the server did not answer the RFC 2217 negotiation (COM-PORT-OPTION) "
                         "within 300 ms; if it is a raw TCP port, use socket://@",
                         true},
        TNegotiationCase{"ComPortRefused", true, {.RefuseComPort = true},
                         "rfc2217://@: the server refused RFC 2217 (COM-PORT-OPTION); if it is a raw TCP port, "
                         "use socket://@",
                         false},
        TNegotiationCase{"OtherBaudRate", true, {.AnswerInstead = {{telnet::kSetBaudRate, "\x00\x00\x4B\x00"s}}},
                         "rfc2217://@: the server refused 9600 baud (it set 19200 baud)", false},
        TNegotiationCase{"OtherParity", true, {.AnswerInstead = {{telnet::kSetParity, "\x03"}}},
                         "rfc2217://@: the server refused no parity (it set even parity)", false},
        TNegotiationCase{"FlowControlKept", true, {.AnswerInstead = {{telnet::kSetControl, "\x03"}}},
                         "rfc2217://@: the server refused no flow control (it set hardware flow control)", false},
        TNegotiationCase{"StopBitsUnanswered", true, {.LeaveUnanswered = {telnet::kSetStopSize}},
                         "rfc2217://@: the server did not confirm 1 stop bit within 300 ms", true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(NetPortOpen, Rfc2217SetsTheLineAndSwitchesModemLinesOn)
{
    TDevSimNetServer server("127.0.0.1:0", TDevSimNetMode::Rfc2217);
    TNetPort port;
    port.SetPortName(server.PortName());
    port.SetOpen(true);
    ASSERT_TRUE(port.IsOpen());
    // DTR and RTS follow the checked settings unawaited.
    ASSERT_TRUE(PumpUntil([&] { return server.LineSettings().SettingsAnswered >= 7; }, 2s));
    const TDevSimLineSettings line = server.LineSettings();
    EXPECT_EQ(line.Baud, 9600u);
    EXPECT_EQ(line.DataBits, 8);
    EXPECT_EQ(line.Parity, telnet::kParityNone);
    EXPECT_EQ(line.StopSize, telnet::kStopBitsOne);
    EXPECT_EQ(line.FlowControl, telnet::kControlNoFlowControl);
    EXPECT_TRUE(line.Dtr);
    EXPECT_TRUE(line.Rts);
    EXPECT_EQ(NoDelayOfSocketTo(server.Port()), true);
}

TEST(NetPortOpen, Ipv6AddressInBrackets)
{
    std::unique_ptr<TDevSimNetServer> server;
    try {
        server = std::make_unique<TDevSimNetServer>("[::1]:0", TDevSimNetMode::Raw);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
    }
    TNetPort port;
    port.SetPortName("socket://[::1]:" + std::to_string(server->Port()));
    port.SetOpen(true);
    port.PutString("US");
    EXPECT_TRUE(port.WaitForString("OK", 20, true, false));
}

TEST(NetPortOpen, RawPortSetsNoDelayAndSendsNothingAtOpen)
{
    TTcpPeer peer;
    TNetPort port;
    port.SetPortName(peer.Name(kRawScheme));
    port.SetOpen(true);
    EXPECT_EQ(NoDelayOfSocketTo(peer.Port()), true);
    PumpFor(100ms);
    EXPECT_EQ(peer.Received(), "");
}

// ---------------------------------------------------------------------------
// An open port of either kind: the local port's contract.

struct TKindCase {
    const char* Name;
    bool Telnet;
};

void PrintTo(const TKindCase& c, std::ostream* os) { *os << c.Name; }

class NetPortOpenLink : public ::testing::TestWithParam<TKindCase> {
protected:
    void SetUp() override
    {
        Peer = std::make_unique<TTcpPeer>(Telnet() ? TelnetServer({}) : TTcpPeer::TResponder{});
        Port.SetPortName(Peer->Name(Telnet() ? kRfc2217Scheme : kRawScheme));
        Port.SetOpen(true);
        ASSERT_TRUE(Port.IsOpen());
        // What the tool said during the open (Telnet negotiation) is not data.
        PumpFor(50ms);
        OpenBytes = Peer->Received().size();
    }

    bool Telnet() const { return GetParam().Telnet; }
    // `data` as the server puts it on the wire.
    std::string Wire(std::string_view data) const { return Telnet() ? Escaped(data) : std::string(data); }
    // The bytes the tool has sent since the open.
    std::string SentSinceOpen() const { return Peer->Received().substr(OpenBytes); }

    std::unique_ptr<TTcpPeer> Peer;
    TNetPort Port;
    std::size_t OpenBytes = 0;
};

TEST_P(NetPortOpenLink, EveryByteValuePassesBothWays)
{
    const std::string all = AllByteValues();
    Port.PutString(all);
    EXPECT_FALSE(Port.WaitForString("never", 1, true, false));  // hands the bytes to the OS
    ASSERT_TRUE(Peer->WaitReceived(OpenBytes + Wire(all).size(), 2s));
    EXPECT_EQ(SentSinceOpen(), Wire(all));

    // Back, in pieces cut right after an IAC and inside a sub-negotiation,
    // with the Telnet server's chatter between them: only the data arrives.
    std::vector<std::string> pieces;
    if (Telnet()) {
        const std::string wire = Escaped(all.substr(0, 200)) + "\xFF\xF1" + "\xFF\xFA,k\x30\xFF\xF0" +
                                 "\xFF\xFB\x01" + Escaped(all.substr(200));
        const std::size_t firstIac = wire.find('\xFF');
        const std::size_t inSub = wire.find("\xFF\xFA") + 3;
        pieces = {wire.substr(0, firstIac + 1), wire.substr(firstIac + 1, inSub - firstIac - 1), wire.substr(inSub)};
        // and the doubled 0xFF at the very end split as well
        const std::string last = pieces.back();
        pieces.back() = last.substr(0, last.size() - 1);
        pieces.push_back(last.substr(last.size() - 1));
    } else {
        pieces = {all.substr(0, 100), all.substr(100)};
    }
    for (const std::string& piece : pieces) {
        Peer->Send(piece);
        PumpFor(30ms);  // each piece is read on its own
    }
    ASSERT_TRUE(PumpUntil([&] { return Port.InBuffUsed() >= all.size(); }, 2s));
    PumpFor(30ms);
    EXPECT_EQ(Port.InBuffUsed(), all.size());
    EXPECT_TRUE(Port.WaitForString(all.substr(0, 128), 10, true, false));
    EXPECT_TRUE(Port.WaitForString(all.substr(128), 10, true, false));
    EXPECT_EQ(Port.InBuffUsed(), 0u);
    if (Telnet()) {
        // The server's WILL ECHO was refused: a tool echoed back would see
        // its own "US" and sectors.
        EXPECT_TRUE(PumpUntil([&] { return SentSinceOpen().find("\xFF\xFE\x01") != std::string::npos; }, 1s));
    }
}

TEST_P(NetPortOpenLink, OutputQueueCountsDataBytes)
{
    // 4096 bytes of 0xFF are 8192 on a Telnet wire; the queue counts what
    // the protocol put.
    const std::string block(TNetPort::kOutSize, '\xFF');
    Port.PutString(block);
    EXPECT_EQ(Port.OutBuffUsed(), TNetPort::kOutSize);
    EXPECT_EQ(LinkErrorOf([&] { Port.PutChar('U'); }), "Output buffer too small for block");
    EXPECT_EQ(Port.OutBuffUsed(), TNetPort::kOutSize);

    EXPECT_FALSE(Port.WaitForString("never", 1, true, false));
    ASSERT_TRUE(PumpUntil([&] { return Port.OutBuffUsed() == 0; }, 2s));
    ASSERT_TRUE(Peer->WaitReceived(OpenBytes + Wire(block).size(), 2s));
    PumpFor(30ms);
    EXPECT_EQ(SentSinceOpen(), Wire(block));
    Port.PutChar('U');
    EXPECT_EQ(Port.OutBuffUsed(), 1u);
}

TEST_P(NetPortOpenLink, InputStoreStopsAt8192AndLosesNothing)
{
    std::string data;
    for (int i = 0; i < 20000; ++i)
        data += static_cast<char>((i * 7) & 0xFF);
    Peer->Send(Wire(data));
    PumpFor(300ms);
    EXPECT_EQ(Port.InBuffUsed(), TNetPort::kInputStoreSize);

    // Byte for byte, in order: a lost or doubled byte would make a later
    // one-byte wait skip ahead and the last ones time out.
    for (std::size_t i = 0; i < data.size(); ++i)
        ASSERT_TRUE(Port.WaitForString(data.substr(i, 1), 20, true, false)) << "byte " << i;
    EXPECT_EQ(Port.InBuffUsed(), 0u);
}

TEST_P(NetPortOpenLink, ClosedConnectionIsALostPortAfterItsLastWords)
{
    Peer->Send(Wire("OK"));
    PumpFor(30ms);
    Peer->CloseConnection();
    const std::string lost = "Serial port lost: the connection to 127.0.0.1:" + std::to_string(Peer->Port()) +
                             " was closed";
    // The bytes sent before the close still count, then the loss ends the
    // next wait at once.
    EXPECT_TRUE(Port.WaitForString("OK", 20, true, false));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(PortLostOf([&] { Port.WaitForString("K", 100, true, false); }), lost);
    EXPECT_LT(Since(start), 1000ms);
    EXPECT_FALSE(Port.IsOpen());
    EXPECT_EQ(PortLostOf([&] { Port.PutChar('U'); }), lost);
    EXPECT_EQ(PortLostOf([&] { Port.WaitForString("K", 1, true, false); }), lost);
}

INSTANTIATE_TEST_SUITE_P(NetPort, NetPortOpenLink,
                         ::testing::Values(TKindCase{"Raw", false}, TKindCase{"Rfc2217", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// A hostile server: after the open it floods Telnet requests and never reads
// again. What the port owes it must stay bounded.

// The process's resident memory, in MiB.
double ResidentMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// An RFC 2217 server that confirms the settings, then sends `flood` over and
// over without reading another byte, until it is destroyed.
class TFloodingServer {
public:
    explicit TFloodingServer(std::string flood) : Flood_(std::move(flood))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Small buffers on its side, so that what the tool owes piles up on
        // the tool's side soon.
        const int small = 4096;
        ::setsockopt(Listener_.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::bind(Listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(Listener_.Get(), 1);
        socklen_t length = sizeof address;
        ::getsockname(Listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        Port_ = ntohs(address.sin_port);
        Thread_ = std::thread([this] { Run(); });
    }
    ~TFloodingServer()
    {
        Stop_ = true;
        ::shutdown(Listener_.Get(), SHUT_RDWR);
        Thread_.join();
    }
    TFloodingServer(const TFloodingServer&) = delete;
    TFloodingServer& operator=(const TFloodingServer&) = delete;

    std::string Name() const { return "rfc2217://127.0.0.1:" + std::to_string(Port_); }
    std::uint16_t Port() const { return Port_; }
    std::size_t Flooded() const { return Flooded_; }

private:
    void Run()
    {
        const TUniqueFd client(::accept4(Listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client)
            return;
        // The open: answered as a serial server does, until the five
        // settings are confirmed.
        const TTcpPeer::TResponder server = TelnetServer();
        std::size_t confirmed = 0;
        char buffer[4096];
        while (confirmed < 5 && !Stop_) {
            pollfd entry{client.Get(), POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            const ssize_t got = ::read(client.Get(), buffer, sizeof buffer);
            if (got <= 0)
                return;
            const std::string answer = server(std::string_view(buffer, static_cast<std::size_t>(got)));
            for (std::size_t at = answer.find("\xFF\xFA\x2C"); at != std::string::npos;
                 at = answer.find("\xFF\xFA\x2C", at + 1))
                ++confirmed;
            (void)!::write(client.Get(), answer.data(), answer.size());
        }
        ::fcntl(client.Get(), F_SETFL, O_NONBLOCK);
        while (!Stop_) {
            pollfd entry{client.Get(), POLLOUT, 0};
            if (::poll(&entry, 1, 20) <= 0)
                continue;
            const ssize_t put = ::write(client.Get(), Flood_.data(), Flood_.size());
            if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return;
            if (put > 0)
                Flooded_ += static_cast<std::size_t>(put);
        }
    }

    std::string Flood_;
    TUniqueFd Listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t Port_ = 0;
    std::atomic<bool> Stop_{false};
    std::atomic<std::size_t> Flooded_{0};
    std::thread Thread_;
};

std::string Repeated(std::string_view piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

TEST(NetPortHostileServer, RepeatedRequestsCostNoMemory)
{
    TFloodingServer server(Repeated("\xFF\xFB\x05\xFF\xFD\x18"s, 20000));
    TNetPort port;
    port.SetPortName(server.Name());
    port.SetOpen(true);
    const double before = ResidentMiB();
    // Waits as an upload's do, while the flood comes in.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(port.WaitForString("K", 18, true, false));
    EXPECT_GT(server.Flooded(), 1'000'000u) << "the flood did not come";
    EXPECT_LT(ResidentMiB(), 64.0) << "grew from " << before << " MiB";
    EXPECT_TRUE(port.IsOpen());
}

TEST(NetPortHostileServer, ServerThatDoesNotReadItsAnswersIsALostPort)
{
    // Every request here is a change of state that must be answered (binary
    // on, off, on, ...), and the server reads none of the answers.
    TFloodingServer server(Repeated("\xFF\xFE\x00\xFF\xFD\x00"s, 20000));
    TNetPort port({.NotReading = 300ms});
    port.SetPortName(server.Name());
    port.SetOpen(true);
    // The kernel's own send buffer would take megabytes first; a small one
    // lets the answers back up into the port at once.
    const int sendBuffer = 4096;
    ASSERT_EQ(::setsockopt(SocketTo(server.Port()), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    const Clock::time_point start = Clock::now();
    try {
        port.WaitForString("K", 200, true, false);
        FAIL() << "a server that does not read was not found out (" << server.Flooded() << " bytes sent to it, "
               << ResidentMiB() << " MiB)";
    } catch (const TPortLost& lost) {
        EXPECT_EQ(lost.what(), "Serial port lost: the connection to 127.0.0.1:" + server.Name().substr(20) +
                                   " failed (the server does not read)");
        EXPECT_EQ(lost.Kind(), TLinkErrorKind::Lost);
    }
    EXPECT_LT(Since(start), 8000ms);
    EXPECT_LT(ResidentMiB(), 64.0);
}

}  // namespace

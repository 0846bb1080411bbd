// TNetPort against servers of the test's own on the loopback address: a
// scripted TCP peer (raw, or answering Telnet as a serial server does) and the
// simulator's network front.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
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

std::chrono::nanoseconds ThreadCpuTime()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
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

// How a scripted Telnet server behaves. By default as a serial server
// should: it grants COM-PORT-OPTION, BINARY and SUPPRESS-GO-AHEAD and
// confirms every setting with the value asked for.
struct TServerScript {
    bool RefuseComPort = false;
    std::map<std::uint8_t, std::string> AnswerInstead{};  // SET-* command -> value it claims to have set
    std::set<std::uint8_t> LeaveUnanswered{};             // SET-* commands it never answers
};

TTcpPeer::TResponder TelnetServer(TServerScript script)
{
    using namespace telnet;
    auto decoder = std::make_shared<TDecoder>();
    auto options = std::make_shared<TOptions>(std::vector<std::uint8_t>{kOptBinary, kOptSuppressGoAhead},
                                              std::vector<std::uint8_t>{kOptBinary, kOptSuppressGoAhead, kOptComPort});
    return [=](std::string_view wire) {
        std::string data;
        std::vector<TEvent> events;
        decoder->Feed(wire, data, events);
        std::string answer;
        for (const TEvent& event : events) {
            if (event.Kind == TEvent::TKind::Negotiation) {
                if (script.RefuseComPort && event.Option == kOptComPort && event.Verb == kWill)
                    answer += Negotiation(kDont, kOptComPort);
                else
                    answer += options->Receive(event.Verb, event.Option);
            } else if (event.Kind == TEvent::TKind::SubNegotiation && event.Option == kOptComPort &&
                       !event.Payload.empty()) {
                const auto command = static_cast<std::uint8_t>(event.Payload.front());
                if (script.LeaveUnanswered.contains(command))
                    continue;
                const auto instead = script.AnswerInstead.find(command);
                answer += ComPortCommand(static_cast<std::uint8_t>(command + kServerAnswer),
                                         instead != script.AnswerInstead.end() ? instead->second
                                                                                : event.Payload.substr(1));
            }
        }
        return answer;
    };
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
}

TEST(NetPortOpen, ConnectingEndsAfterFiveSeconds)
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
    TNetPort port;
    port.SetPortName(name);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(LinkErrorOf([&] { port.SetOpen(true); }), "Cannot connect to " + name + ": no answer within 5 s");
    EXPECT_GE(Since(start), 4900ms);
    EXPECT_LT(Since(start), 9000ms);
}

struct TNegotiationCase {
    const char* Name;
    bool Telnet;  // false: a raw server, which never answers
    TServerScript Script;
    std::string Expected;  // "@" stands for the port's HOST:PORT
    bool Slow;             // ends by the 3 s limit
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

    TNetPort port;
    port.SetPortName(peer.Name(kRfc2217Scheme));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(LinkErrorOf([&] { port.SetOpen(true); }), expected);
    EXPECT_LT(Since(start), c.Slow ? 5000ms : 1000ms);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(peer.WaitClosedByTool(2s));
}

INSTANTIATE_TEST_SUITE_P(
    NetPort, NetPortNegotiation,
    ::testing::Values(
        TNegotiationCase{"RawServer", false, {},
                         "rfc2217://@: the server did not answer the RFC 2217 negotiation (COM-PORT-OPTION) "
                         "within 3 s; if it is a raw TCP port, use socket://@",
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
                         "rfc2217://@: the server did not confirm 1 stop bit within 3 s", true}),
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

TEST_P(NetPortOpenLink, DiscardDropsWhatHasArrivedSoFar)
{
    // Stale bytes in the input store, and more not read by the tool yet,
    // waiting in the kernel.
    Peer->Send(Wire("KK"));
    ASSERT_TRUE(PumpUntil([&] { return Port.InBuffUsed() == 2; }, 1s));
    Peer->Send(Wire("\xFF" "K"));
    std::this_thread::sleep_for(100ms);
    Port.DiscardInput();
    EXPECT_EQ(Port.InBuffUsed(), 0u);
    EXPECT_FALSE(Port.WaitForString("K", 2, true, false));

    // Bytes that come after it count.
    Peer->Send(Wire("K"));
    EXPECT_TRUE(Port.WaitForString("K", 20, true, false));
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

TEST_P(NetPortOpenLink, WaitWithoutTheEventLoopSeesBytes)
{
    std::thread device([&] {
        std::this_thread::sleep_for(100ms);
        Peer->Send(Wire("noise\xFFOK"));
    });
    EXPECT_TRUE(Port.WaitForString("ok", 20, false, true));
    device.join();
}

TEST_P(NetPortOpenLink, CancelFromAnotherThreadEndsTheWait)
{
    std::thread front([&] {
        std::this_thread::sleep_for(100ms);
        Port.RequestCancel();
    });
    const Clock::time_point start = Clock::now();
    EXPECT_THROW(Port.WaitForString("K", 100, true, false), TCommandCancelled);
    EXPECT_LT(Since(start), 1000ms);
    front.join();
    EXPECT_THROW(Port.PutChar('U'), TCommandCancelled);
    Port.ClearCancel();
    Peer->Send(Wire("K"));
    EXPECT_TRUE(Port.WaitForString("K", 20, true, false));
}

TEST_P(NetPortOpenLink, IdleWaitDoesNotSpin)
{
    // In the event loop, and in the socket's own wait where the front end's
    // events are not to be handled.
    for (const bool responsive : {true, false}) {
        const std::chrono::nanoseconds cpu = ThreadCpuTime();
        EXPECT_FALSE(Port.WaitForString("K", 20, responsive, false));  // ~1.1 s
        EXPECT_LT(ThreadCpuTime() - cpu, 100ms) << (responsive ? "responsive" : "plain");
    }
}

INSTANTIATE_TEST_SUITE_P(NetPort, NetPortOpenLink,
                         ::testing::Values(TKindCase{"Raw", false}, TKindCase{"Rfc2217", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

// The port contract: the same cases against every kind of port, each with a
// device of the test's own at the far end: a pseudo-terminal (the serial
// port), a raw TCP server and an RFC 2217 server (the network port). The
// ports come from the factory by their names, as the front ends get them.
// What only one kind has (the device claim, Telnet's negotiation, a network
// port's open) is tested beside its kind.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "event_pump.h"
#include "port_factory.h"
#include "pty_peer.h"
#include "tcp_peer.h"
#include "telnet_codec.h"

using namespace std::chrono_literals;
using vessaro_test::Clock;
using vessaro_test::PumpUntil;
using vessaro_test::Since;

namespace {

std::string AllByteValues()
{
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    return bytes;
}

std::chrono::nanoseconds ThreadCpuTime()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void PumpFor(std::chrono::milliseconds time)
{
    PumpUntil([] { return false; }, time);
}

// The device at the far end of a port, in data bytes.
class TPeer {
public:
    virtual ~TPeer() = default;
    virtual std::string PortName() const = 0;
    // Sends data to the port; from any thread.
    virtual void Send(std::string_view data) = 0;
    // The data the port has sent since it opened, once `count` bytes have
    // come (or `timeout` has passed), handling this thread's events meanwhile.
    virtual std::string Sent(std::size_t count, std::chrono::milliseconds timeout) = 0;
    // The device's last words: `data`, then the hang-up, as closely together
    // as the kind of line allows; where the line drops unread bytes at its
    // hang-up (a pty), `letThePortRead` runs between the two. From any
    // thread (then with no `letThePortRead`).
    virtual void SayAndHangUp(std::string_view data, const std::function<void()>& letThePortRead = {}) = 0;
    // Once the port has opened: until the device has it (a server has
    // accepted the connection).
    virtual bool Ready() { return true; }
};

class TPtyDevice final : public TPeer {
public:
    std::string PortName() const override { return Pty_.SlavePath(); }
    void Send(std::string_view data) override { Pty_.Write(data); }
    std::string Sent(std::size_t count, std::chrono::milliseconds timeout) override
    {
        Got_ += Pty_.Read(count - std::min(count, Got_.size()), timeout);
        return Got_;
    }
    void SayAndHangUp(std::string_view data, const std::function<void()>& letThePortRead) override
    {
        // A pty's hang-up discards what the slave has not read yet, so the
        // words are given a moment to be read by the port (a wait's sleep, or
        // the caller's); a network device's go out together with the close.
        Pty_.Write(data);
        if (letThePortRead)
            letThePortRead();
        else
            std::this_thread::sleep_for(50ms);
        Pty_.Close();
    }

private:
    TPtyPeer Pty_;
    std::string Got_;
};

class TTcpDevice final : public TPeer {
public:
    explicit TTcpDevice(bool telnet) : Telnet_(telnet), Peer_(telnet ? TelnetServer() : TTcpPeer::TResponder{}) {}
    std::string PortName() const override { return Peer_.Name(Telnet_ ? "rfc2217://" : "socket://"); }
    void Send(std::string_view data) override { Peer_.Send(Wire(data)); }
    std::string Sent(std::size_t count, std::chrono::milliseconds timeout) override
    {
        std::string data;
        PumpUntil([&] {
            data = Data(Peer_.Received());
            return data.size() >= count;
        }, timeout);
        return data;
    }
    void SayAndHangUp(std::string_view data, const std::function<void()>&) override
    {
        Peer_.Send(Wire(data));
        Peer_.CloseConnection();
    }
    bool Ready() override { return Peer_.WaitConnected(2s); }

private:
    std::string Wire(std::string_view data) const
    {
        std::string wire;
        if (Telnet_)
            telnet::Escape(data, wire);
        else
            wire = data;
        return wire;
    }
    // The data in what the port sent: on a Telnet line without its
    // negotiation and with 0xFF undoubled.
    std::string Data(const std::string& wire) const
    {
        if (!Telnet_)
            return wire;
        telnet::TDecoder decoder;
        std::string data;
        std::vector<telnet::TEvent> events;
        decoder.Feed(wire, data, events);
        return data;
    }

    bool Telnet_;
    TTcpPeer Peer_;
};

struct TPeerCase {
    const char* Name;
    std::function<std::unique_ptr<TPeer>()> Make;
};

void PrintTo(const TPeerCase& c, std::ostream* os) { *os << c.Name; }

class PortContract : public ::testing::TestWithParam<TPeerCase> {
protected:
    void SetUp() override
    {
        Device = GetParam().Make();
        Port = MakePort(Device->PortName());
        Port->SetOpen(true);
        ASSERT_TRUE(Port->IsOpen());
        ASSERT_TRUE(Device->Ready());
    }

    std::unique_ptr<TPeer> Device;
    std::unique_ptr<TPortEngine> Port;
};

TEST_P(PortContract, AllByteValuesPassUnchangedBothWays)
{
    const std::string all = AllByteValues();
    Port->PutString(all);
    EXPECT_FALSE(Port->WaitForString("never", 1, true, false));  // hands the bytes to the OS
    EXPECT_EQ(Device->Sent(all.size(), 2s), all);

    Device->Send(all);
    EXPECT_TRUE(Port->WaitForString(all.substr(0, 128), 20, true, false));
    EXPECT_TRUE(Port->WaitForString(all.substr(128), 20, true, false));
    EXPECT_EQ(Port->InBuffUsed(), 0u);
}

TEST_P(PortContract, OutputQueueTakesWhatFitsAndRefusesTheRestWhole)
{
    const std::string block(TPortEngine::kOutSize, '\xFF');
    Port->PutString(block);
    EXPECT_EQ(Port->OutBuffUsed(), TPortEngine::kOutSize);
    try {
        Port->PutString("US");
        FAIL() << "a full queue took more";
    } catch (const TLinkError& error) {
        EXPECT_EQ(error.Kind(), TLinkErrorKind::OutputFull);
        EXPECT_STREQ(error.what(), kOutputFull);
    }
    EXPECT_EQ(Port->OutBuffUsed(), TPortEngine::kOutSize);

    // Once the OS has taken the block there is room again, and nothing of
    // the refused put was sent.
    EXPECT_FALSE(Port->WaitForString("never", 1, true, false));
    EXPECT_EQ(Device->Sent(block.size(), 3s), block);
    ASSERT_TRUE(PumpUntil([&] { return Port->OutBuffUsed() == 0; }, 2s));
    Port->PutChar('U');
    EXPECT_EQ(Port->OutBuffUsed(), 1u);
    EXPECT_FALSE(Port->WaitForString("never", 1, true, false));
    EXPECT_EQ(Device->Sent(block.size() + 1, 2s), block + "U");
}

TEST_P(PortContract, WaitWithoutAnswerLastsItsTicks)
{
    // t ticks: more than t - 1 whole ticks and at most t + 1 (the tick it
    // starts in is counted whole); a little more for a loaded machine.
    for (const bool responsive : {true, false}) {
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(Port->WaitForString("K", 4, responsive, false));
        const auto elapsed = Since(start);
        EXPECT_GE(elapsed, 4 * 55ms - 55ms) << (responsive ? "responsive" : "plain");
        EXPECT_LT(elapsed, 5 * 55ms + 150ms) << (responsive ? "responsive" : "plain");
    }
}

TEST_P(PortContract, AnswerEndsTheWaitAtOnceAndItsRestStays)
{
    // In the event loop, and in the device's own wait where the front end's
    // events are not to be handled.
    for (const bool responsive : {true, false}) {
        std::thread device([&] {
            std::this_thread::sleep_for(100ms);
            Device->Send("xOKz");
        });
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(Port->WaitForString("ok", 50, responsive, true));
        EXPECT_LT(Since(start), 1000ms);
        device.join();
        EXPECT_TRUE(Port->WaitForString("z", 5, responsive, false));
    }
}

// A wait with nothing to read sleeps; a spin would cost a whole core.
TEST_P(PortContract, IdleWaitDoesNotSpin)
{
    for (const bool responsive : {true, false}) {
        const std::chrono::nanoseconds cpu = ThreadCpuTime();
        EXPECT_FALSE(Port->WaitForString("K", 10, responsive, false));  // ~0.6 s
        EXPECT_LT(ThreadCpuTime() - cpu, 60ms) << (responsive ? "responsive" : "plain");
    }
}

TEST_P(PortContract, CancelFromAnotherThreadEndsTheWaitUntilCleared)
{
    const auto token = std::make_shared<TCancelToken>();
    Port->SetCancelToken(token);
    for (const bool responsive : {true, false}) {
        std::thread front([&] {
            std::this_thread::sleep_for(100ms);
            token->Request();
        });
        const Clock::time_point start = Clock::now();
        EXPECT_THROW(Port->WaitForString("K", 100, responsive, false), TCommandCancelled);
        EXPECT_LT(Since(start), 1000ms);
        front.join();
        EXPECT_THROW(Port->PutChar('U'), TCommandCancelled);
        token->Clear();
    }
    Device->Send("K");
    EXPECT_TRUE(Port->WaitForString("K", 20, true, false));
    EXPECT_EQ(Device->Sent(1, 150ms), "") << "a put after the cancel was sent";
}

TEST_P(PortContract, DropTakesEveryByteReceivedSoFarAndNoLaterOne)
{
    Device->Send("KK");
    ASSERT_TRUE(PumpUntil([&] { return Port->InBuffUsed() == 2; }, 2s));
    // More that the port has not read yet: below the store, in the OS.
    Device->Send("K");
    std::this_thread::sleep_for(100ms);
    Port->DiscardInput();
    EXPECT_EQ(Port->InBuffUsed(), 0u);
    EXPECT_FALSE(Port->WaitForString("K", 2, true, false));

    Device->Send("K");
    EXPECT_TRUE(Port->WaitForString("K", 20, true, false));
}

TEST_P(PortContract, HangUpBringsTheDevicesLastWordsBeforeTheLoss)
{
    // The device echoes the checksum and hangs up: the echo counts, and
    // only the next wait reports the loss, at once.
    for (const bool responsive : {true, false}) {
        SCOPED_TRACE(responsive ? "responsive" : "plain");
        if (!Port->IsOpen()) {
            Device = GetParam().Make();
            Port = MakePort(Device->PortName());
            Port->SetOpen(true);
            ASSERT_TRUE(Device->Ready());
        }
        std::thread device([&] {
            std::this_thread::sleep_for(100ms);
            Device->SayAndHangUp("\x5A" "OK");
        });
        EXPECT_TRUE(Port->WaitForString("\x5A" "OK", 50, responsive, false));
        device.join();
        const Clock::time_point start = Clock::now();
        try {
            Port->WaitForString("K", 100, responsive, false);
            FAIL() << "no loss reported";
        } catch (const TPortLost& lost) {
            EXPECT_EQ(lost.Kind(), TLinkErrorKind::Lost);
            EXPECT_TRUE(std::string_view(lost.what()).starts_with("Serial port lost: ")) << lost.what();
        }
        EXPECT_LT(Since(start), 1000ms);
        EXPECT_FALSE(Port->IsOpen());
        EXPECT_THROW(Port->PutChar('U'), TPortLost);
    }
}

TEST_P(PortContract, LastWordsAndHangUpThatCameBeforeTheWaitCountFirst)
{
    // Both are there when the wait starts and not yet looked at (nobody
    // handled the port's events meanwhile): the wait finds the bytes first.
    // A pty drops at its hang-up what the port has not read, so there the
    // port is let read them before the hang-up.
    Device->SayAndHangUp("\x5A" "OK", [&] { PumpUntil([&] { return Port->InBuffUsed() > 0; }, 2s); });
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(Port->WaitForString("\x5A" "OK", 50, true, false));
    EXPECT_THROW(Port->WaitForString("K", 5, true, false), TPortLost);
}

TEST_P(PortContract, LastWordsArrivedBeforeTheHangUpWaitInTheStore)
{
    // The loss comes while nobody waits: the words are kept for the next
    // wait, and a drop takes them too.
    std::thread device([&] { Device->SayAndHangUp("OK"); });
    PumpFor(300ms);
    device.join();
    EXPECT_FALSE(Port->IsOpen());
    EXPECT_EQ(Port->InBuffUsed(), 2u);
    EXPECT_TRUE(Port->WaitForString("O", 5, true, false));
    Port->DiscardInput();
    EXPECT_EQ(Port->InBuffUsed(), 0u);
    EXPECT_THROW(Port->WaitForString("K", 5, true, false), TPortLost);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PortContract,
    ::testing::Values(TPeerCase{"Pty", []() -> std::unique_ptr<TPeer> { return std::make_unique<TPtyDevice>(); }},
                      TPeerCase{"RawTcp", []() -> std::unique_ptr<TPeer> { return std::make_unique<TTcpDevice>(false); }},
                      TPeerCase{"Rfc2217", []() -> std::unique_ptr<TPeer> { return std::make_unique<TTcpDevice>(true); }}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

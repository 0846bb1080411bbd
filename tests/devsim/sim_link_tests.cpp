// The in-process link to the simulated device (vessaro-flash --simulate), as
// the protocol drives it: puts, waits in ticks, the drop before each sector.
// On a virtual clock, so that a paced line or 1000 contact attempts cost no
// real time; on the real clock where a cancel from another thread matters.
#include "sim_link.h"
#include "tool_side.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kAcksPerUpload = 488;

std::string Byte(std::uint8_t value)
{
    return std::string(1, static_cast<char>(value));
}

struct TRun {
    bool Contact = false;
    int Acked = 0;            // sectors released by a "K"
    bool EchoSeen = false;    // the checksum came back
    std::optional<std::string> Lost;
};

// One upload as the protocol runs it: up to 1000 "US" with a one-tick wait
// for "OK", the start byte, the sectors (each after the previous one's "K",
// with what came before dropped), then a 100-tick wait for the echo. Stops
// sending after `sectors` sectors when given fewer than 489.
TRun Upload(TDeviceLink& link, const std::vector<std::uint8_t>& image, int sectors = 489)
{
    TRun run;
    try {
        link.SetOpen(true);
        for (int attempt = 0; attempt < 1000 && !run.Contact; ++attempt) {
            link.PutString("US");
            run.Contact = link.WaitForString("OK", 1, true, true);
        }
        if (!run.Contact)
            return run;
        link.DiscardInput();
        link.PutChar('O');
        for (int sector = 0; sector < sectors; ++sector) {
            if (sector > 0) {
                if (!link.WaitForString("K", 50, true, true))
                    return run;
                ++run.Acked;
                link.DiscardInput();
            }
            for (int i = 0; i < 128; ++i)
                link.PutChar(image[static_cast<std::size_t>(sector * 128 + i)]);
        }
        if (sectors == 489)
            run.EchoSeen = link.WaitForString(Byte(Sum8(image)), 100, true, false);
    } catch (const TPortLost& lost) {
        run.Lost = lost.what();
    }
    return run;
}

TSimulatedLink VirtualLink(TDevSimOptions options, TDevSimEventSink trace = {})
{
    return TSimulatedLink(std::move(options), std::make_unique<TVirtualSimClock>(), std::move(trace));
}

std::chrono::milliseconds Since(TSimulatedLink& link, std::int64_t startMs)
{
    return std::chrono::milliseconds(link.ClockMs() - startMs);
}

// ---- the scenarios, through the link ------------------------------------------

struct TScenarioCase {
    const char* Name;
    TDevSimOptions Options;
    bool Contact;
    int Acked;
    bool EchoSeen;
};

void PrintTo(const TScenarioCase& c, std::ostream* os) { *os << c.Name; }

class SimLinkScenario : public ::testing::TestWithParam<TScenarioCase> {};

TEST_P(SimLinkScenario, UploadEndsAsTheDeviceDecides)
{
    const TScenarioCase& c = GetParam();
    TSimulatedLink link = VirtualLink(c.Options);
    const auto image = TestImage(11);
    const TRun run = Upload(link, image);
    EXPECT_EQ(run.Contact, c.Contact);
    EXPECT_EQ(run.Acked, c.Acked);
    EXPECT_EQ(run.EchoSeen, c.EchoSeen);
    EXPECT_FALSE(run.Lost);
    const TDevSimReport& report = link.Report();
    EXPECT_EQ(report.BytesBeforeAck, 0) << "a sector went before the device asked for it";
    if (c.Acked == kAcksPerUpload) {
        std::vector<std::uint8_t> expected(0x10000, 0xFF);
        std::copy(image.begin(), image.end(), expected.begin() + 0x200);
        EXPECT_TRUE(report.LastCompleteImage == expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimLinkScenario,
    ::testing::Values(TScenarioCase{"Healthy", {}, true, kAcksPerUpload, true},
                      TScenarioCase{"LateReplyLandsInALaterAttempt", {.ReplyDelay = 130ms}, true, kAcksPerUpload, true},
                      TScenarioCase{"LowerCaseAckNoiseDoubleAck",
                                    {.LowerCaseAck = true, .NoiseBeforeAck = std::string("\0#~", 3), .DoubleAck = true},
                                    true, kAcksPerUpload, true},
                      TScenarioCase{"AckAfterAFlashWrite", {.AckDelay = 20ms}, true, kAcksPerUpload, true},
                      TScenarioCase{"WrongEcho", {.Echo = TDevSimOptions::TEcho::Wrong}, true, kAcksPerUpload, false},
                      TScenarioCase{"NoEcho", {.Echo = TDevSimOptions::TEcho::None}, true, kAcksPerUpload, false},
                      TScenarioCase{"StopAt100", {.StopBeforeSector = 100}, true, 95, false},
                      TScenarioCase{"WrongReply", {.Reply = "NO"}, false, 0, false},
                      TScenarioCase{"Silent", {.Silent = true}, false, 0, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SimLink, SilentDeviceCostsTheContactAttemptsInVirtualTime)
{
    TSimulatedLink link = VirtualLink({.Silent = true});
    const std::int64_t start = link.ClockMs();
    EXPECT_FALSE(Upload(link, TestImage(0)).Contact);
    // Each one-tick wait runs to the second tick boundary after its start.
    EXPECT_GT(Since(link, start), 1000 * 55ms);
    EXPECT_LE(Since(link, start), 1000 * 110ms);
    EXPECT_EQ(link.Report().HandshakeRequests, 1000);
}

TEST(SimLink, ClosedLineIsALostPortAfterTheLastBytes)
{
    TSimulatedLink link = VirtualLink({.CloseAfterSector = 50});
    const TRun run = Upload(link, TestImage(1));
    EXPECT_EQ(run.Acked, 50 - 4);
    ASSERT_TRUE(run.Lost);
    EXPECT_EQ(*run.Lost, TSimulatedLink::kLost);
    EXPECT_THROW(link.PutChar('x'), TPortLost);
}

// A paced line: the transfer takes the line's time, and no more, on the
// link's clock (virtual here: the figure on the real clock is bench/transfer's).
TEST(SimLink, PacedLineTakesTheLinesTime)
{
    TSimulatedLink link = VirtualLink({.PaceBaud = 9600});
    const std::int64_t start = link.ClockMs();
    const TRun run = Upload(link, TestImage(2));
    ASSERT_TRUE(run.EchoSeen);
    // "US", "OK", start byte, image, acknowledgements, echo: 10 bits a byte.
    const double minimum = (2 + 2 + 1 + 62592 + 488 + 1) * 10.0 / 9600;
    const double took = std::chrono::duration<double>(Since(link, start)).count();
    EXPECT_GE(took, minimum - 0.002);
    EXPECT_LE(took, minimum * 1.001);
}

TEST(SimLink, OutputQueueHoldsWhatThePacedLineHasNotCarriedYet)
{
    auto clock = std::make_unique<TVirtualSimClock>();
    TVirtualSimClock& time = *clock;
    TSimulatedLink link({.PaceBaud = 9600}, std::move(clock));
    link.SetOpen(true);
    link.PutString(std::string(4096, 'x'));
    try {
        link.PutChar('y');
        FAIL() << "a 4097th byte was queued";
    } catch (const TLinkError& error) {
        EXPECT_STREQ(error.what(), kOutputFull);
    }
    time.Advance(1s);   // 960 bytes have gone
    link.PutString(std::string(900, 'y'));
}

TEST(SimLink, ClosedLinkRefusesPutsAndWaits)
{
    TSimulatedLink link = VirtualLink({});
    EXPECT_THROW(link.PutString("US"), TLinkError);
    EXPECT_THROW(link.WaitForString("OK", 1, true, true), TLinkError);
    link.SetOpen(true);
    EXPECT_TRUE(link.IsOpen());
    link.PutString("US");
    EXPECT_TRUE(link.WaitForString("OK", 1, true, true));
}

// Ctrl-C during --simulate: the job's cancel comes from the signal thread
// while the link sleeps in a long wait; it wakes at once, and nothing more
// reaches the device.
TEST(SimLink, CancelFromAnotherThreadEndsASleepingWait)
{
    TSimulatedLink link({.Silent = true});
    link.SetOpen(true);
    link.PutString("US");
    auto waiting = std::async(std::launch::async, [&] { return link.WaitForString("OK", 1000, true, true); });
    std::this_thread::sleep_for(50ms);
    link.RequestCancel();
    // Bounds only that the wait ends (it would last 55 s).
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(waiting.get(), TCommandCancelled);
    EXPECT_THROW(link.PutChar('O'), TCommandCancelled);
    link.DiscardInput();   // never throws
    EXPECT_EQ(link.Report().BytesReceived, 2u);
}

// ---- a transfer that the tool left half-way -----------------------------------

struct TLeftCase {
    const char* Name;
    int SectorsSent;          // whole sectors before the tool went away
    int ExtraBytes;           // bytes of the next sector it still sent
    std::chrono::milliseconds Pause;   // before the next run
    std::string Traced;       // the trace line of the device giving up
};

void PrintTo(const TLeftCase& c, std::ostream* os) { *os << c.Name; }

class SimLinkLeftHalfWay : public ::testing::TestWithParam<TLeftCase> {};

// A cancelled upload leaves the device in the middle of a transfer; its
// character time-out brings it back to waiting for contact, so the next run
// is answered and confirmed.
TEST_P(SimLinkLeftHalfWay, DeviceGivesUpAndTakesTheNextRun)
{
    const TLeftCase& c = GetParam();
    std::vector<std::string> trace;
    TSimulatedLink link = VirtualLink({}, [&](std::string_view line) { trace.emplace_back(line); });
    const auto first = TestImage(3);
    EXPECT_EQ(Upload(link, first, c.SectorsSent).Acked, c.SectorsSent - 1);
    for (int i = 0; i < c.ExtraBytes; ++i)
        link.PutChar(first[static_cast<std::size_t>(c.SectorsSent * 128 + i)]);
    link.SetOpen(false);
    static_cast<TVirtualSimClock&>(link.Clock()).Advance(c.Pause);

    const auto second = TestImage(4);
    const TRun run = Upload(link, second);
    EXPECT_TRUE(run.Contact);
    EXPECT_EQ(run.Acked, kAcksPerUpload);
    EXPECT_TRUE(run.EchoSeen);
    EXPECT_EQ(link.Report().TransfersDropped, 1);
    EXPECT_NE(std::find(trace.begin(), trace.end(), c.Traced), trace.end()) << testing::PrintToString(trace);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimLinkLeftHalfWay,
    ::testing::Values(
        // The next run at once: its first "US" still counts as image bytes.
        TLeftCase{"InTheMiddleOfASector", 124, 60, 0ms,
                  "sector 128 stopped after 62 of 128 bytes (no byte for 55 ms): transfer 1 given up, waiting for "
                  "contact"},
        TLeftCase{"BetweenSectors", 124, 0, 3s,
                  "no sector 128 within 2750 ms: transfer 1 given up, waiting for contact"}),
    [](const auto& info) { return std::string(info.param.Name); });

} // namespace

// The simulated device as the tool meets it on the pseudo-terminal.
#include "devsim.h"
#include "tool_side.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A full upload is 489 sectors of 128 bytes, 62592 in all. The first one, sector 4, lands at 4 *
// 128 = 0x200, so the data ends at 0xF680, inside this size.
constexpr std::size_t kImageSize = 0x10000;
constexpr std::size_t kFirstOffset = 0x200;
// One less than the 489 sectors of an upload, since the last sector is answered by the checksum
// echo and not by an acknowledgement.
constexpr int kAcksPerUpload = 488;
constexpr auto kQuiet = 150ms;   // long enough for a byte that is coming to show up

std::string AllByteValues()
{
    std::string all;
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    return all;
}

std::vector<std::uint8_t> ExpectedImage(const std::vector<std::uint8_t>& sent)
{
    // Whatever an upload does not cover must read 0xFF, both the 0x200 bytes below the first
    // sector and the tail above the last.
    std::vector<std::uint8_t> image(kImageSize, 0xFF);
    // The copy has no bound of its own: `sent` may hold at most 0x10000 - 0x200 = 65024 bytes.
    std::copy(sent.begin(), sent.end(), image.begin() + kFirstOffset);
    return image;
}

std::string AsString(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// ---- handshake -------------------------------------------------------------

struct THandshakeCase {
    const char* Name;
    TDevSimOptions Options;
    std::string Sent;
    std::string Expected;
    // Counts replies, not requests: the silent device gets two requests and still has 0 here.
    int Answered;
};

// GoogleTest finds this through the parameter's namespace. Without it a failing case would be
// shown as a dump of the struct's raw bytes.
void PrintTo(const THandshakeCase& c, std::ostream* os) { *os << c.Name; }

class DevSimHandshake : public ::testing::TestWithParam<THandshakeCase> {};

TEST_P(DevSimHandshake, AnswersEachRequestAndNothingElse)
{
    const THandshakeCase& c = GetParam();
    TDeviceSimulator sim(c.Options);
    TToolSide line(sim.SlavePath());

    line.Write(c.Sent);
    EXPECT_EQ(line.Read(c.Expected.size(), 5s), c.Expected);
    // Proves that no surplus reply follows. For cases that expect no answer it also gives the
    // simulator's thread time to take in the bytes before the report is read.
    EXPECT_EQ(line.Read(1, kQuiet), "");

    const TDevSimReport r = sim.Report();
    EXPECT_EQ(r.HandshakesAnswered, c.Answered);
    EXPECT_EQ(r.BytesReceived, c.Sent.size());
    // Bytes outside a transfer are all kept in order, those of the requests as well as the junk
    // around them.
    EXPECT_EQ(AsString(r.IdleBytes), c.Sent);
    EXPECT_FALSE(r.TransferStarted);
}

// Strings with a zero byte carry an explicit length, or they would end at that byte: "UU\0xUS" is
// the six bytes U, U, NUL, x, U, S. "SUuSU S" never has an upper-case U directly followed by an
// upper-case S, so it holds no request. The closing lambda turns Name into part of the test's
// name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevSimHandshake,
    ::testing::Values(
        THandshakeCase{"Default", {}, "US", "OK", 1},
        THandshakeCase{"EveryRequest", {}, "USUS", "OKOK", 2},
        THandshakeCase{"RequestAfterJunk", {}, std::string("UU\0xUS", 6), "OK", 1},
        THandshakeCase{"NoRequest", {}, "SUuSU S", "", 0},
        THandshakeCase{"StartByteBeforeContactIgnored", {}, "OUS", "OK", 1},
        THandshakeCase{"LowerCaseReply", {.Reply = "ok"}, "US", "ok", 1},
        THandshakeCase{"NoisyReply", {.Reply = std::string("\0\xFFOOK", 5)}, "US",
                       std::string("\0\xFFOOK", 5), 1},
        THandshakeCase{"EveryByteValueReachesTheTool", {.Reply = AllByteValues()}, "US", AllByteValues(), 1},
        THandshakeCase{"Silent", {.Silent = true}, "USUS", "", 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(DevSimHandshakeTiming, LateReplyKeepsReceiving)
{
    // Must stay well above the polling loop's nominal 100 * 5 ms = 500 ms, or the first answer
    // could be out before the check that nothing has come yet.
    constexpr auto kDelay = 1000ms;
    TDeviceSimulator sim({.ReplyDelay = kDelay});
    TToolSide line(sim.SlavePath());

    // Taken before the first write, so that the measured time cannot come out shorter than the
    // delay itself.
    const auto start = std::chrono::steady_clock::now();
    line.Write("US");
    line.Write("US");
    // Both requests are taken while the first answer is still pending.
    for (int i = 0; i < 100 && sim.Report().HandshakeRequests < 2; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sim.Report().HandshakeRequests, 2);
    EXPECT_EQ(line.Read(1, 0ms), "");

    EXPECT_EQ(line.Read(2, 5s), "OK");
    EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
    EXPECT_EQ(line.Read(2, 5s), "OK");
    // Both answers were due together; a device that sat out each delay in
    // turn would need twice as long.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kDelay);
}

TEST(DevSimHandshakeReconnect, ToolMayCloseAndOpenTheLineAgain)
{
    TDeviceSimulator sim;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Lives for one round only, so each round opens the line anew while the simulator stays
        // up.
        TToolSide line(sim.SlavePath());
        line.Write("US");
        EXPECT_EQ(line.Read(2, 5s), "OK");
    }
    // The flag is about the device dropping the line; the tool leaving it does not set it.
    EXPECT_FALSE(sim.Report().LineClosed);
}

// ---- whole uploads -----------------------------------------------------------

enum class TEchoSeen { Checksum, ChecksumPlusOne, None };

struct TUploadCase {
    const char* Name;
    TDevSimOptions Options;
    std::string Ack;            // bytes after each sector but the last
    TEchoSeen Echo;
};

void PrintTo(const TUploadCase& c, std::ostream* os) { *os << c.Name; }

class DevSimUpload : public ::testing::TestWithParam<TUploadCase> {};

// RunUpload plays the tool's whole part, contact, sectors and echo, and reports what it saw. The
// rest of the test compares that with the case and then with the simulator's own record of the
// same upload.
TEST_P(DevSimUpload, AcknowledgesEverySectorAndEchoes)
{
    const TUploadCase& c = GetParam();
    TDeviceSimulator sim(c.Options);
    TToolSide line(sim.SlavePath());
    const auto image = TestImage(3);
    const std::uint8_t sum = Sum8(image);

    TUploadTimeouts timeouts;
    // With no echo to come the wait always runs its full length, so it is cut short here.
    if (c.Echo == TEchoSeen::None)
        timeouts.Echo = 300ms;
    const TUploadOutcome out = RunUpload(line, image, c.Ack, timeouts);

    ASSERT_TRUE(out.Contact);
    EXPECT_EQ(out.Acked, kAcksPerUpload) << "instead of an acknowledgement: " << testing::PrintToString(out.BadAck);
    switch (c.Echo) {
    case TEchoSeen::Checksum: EXPECT_EQ(out.Echo, std::string(1, static_cast<char>(sum))); break;
    // The cast brings the sum back to one byte, so a checksum of 0xFF is expected as 0x00.
    case TEchoSeen::ChecksumPlusOne: EXPECT_EQ(out.Echo, std::string(1, static_cast<char>(sum + 1))); break;
    case TEchoSeen::None: EXPECT_EQ(out.Echo, ""); break;
    }
    EXPECT_EQ(line.Read(1, kQuiet), "");

    // The simulator works in its own thread, so the transfer has to be over before the report is
    // read. Without an echo the tool has no other sign of that.
    ASSERT_TRUE(sim.WaitForTransferEnd(5s));
    const TDevSimReport r = sim.Report();
    EXPECT_EQ(r.SectorsReceived, 489);
    EXPECT_TRUE(r.TransferComplete);
    EXPECT_EQ(r.EchoSent, c.Echo != TEchoSeen::None);
    EXPECT_EQ(r.Checksum, sum);
    // Two bytes of "US", one start byte "O", then the image.
    EXPECT_EQ(r.BytesReceived, 2u + 1u + image.size());
    // Counts acknowledgement bytes, so a doubled one gives 976. Noise is left out, even the "K"
    // inside the noise of the NoiseBeforeAck case.
    EXPECT_EQ(r.AcksSent, c.Options.DoubleAck ? 2 * kAcksPerUpload : kAcksPerUpload);
    // RunUpload sends a sector only after the previous one was acknowledged, so nothing can arrive
    // early.
    EXPECT_EQ(r.BytesBeforeAck, 0);
    EXPECT_TRUE(r.Image == ExpectedImage(image));
    EXPECT_TRUE(r.LastCompleteImage == r.Image);
}

// Ack has to list everything the device sends after a sector. For NoiseBeforeAck that is the three
// noise bytes and then the real "K", so a "K" comes twice and only the second is the
// acknowledgement.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevSimUpload,
    ::testing::Values(
        TUploadCase{"Healthy", {}, "K", TEchoSeen::Checksum},
        TUploadCase{"LowerCaseAck", {.LowerCaseAck = true}, "k", TEchoSeen::Checksum},
        TUploadCase{"NoiseBeforeAck", {.NoiseBeforeAck = std::string("\0K~", 3)}, std::string("\0K~K", 4),
                    TEchoSeen::Checksum},
        TUploadCase{"DoubleAck", {.DoubleAck = true}, "KK", TEchoSeen::Checksum},
        TUploadCase{"AckAfterAFlashWrite", {.AckDelay = 2ms}, "K", TEchoSeen::Checksum},
        TUploadCase{"WrongEcho", {.Echo = TDevSimOptions::TEcho::Wrong}, "K", TEchoSeen::ChecksumPlusOne},
        TUploadCase{"NoEcho", {.Echo = TDevSimOptions::TEcho::None}, "K", TEchoSeen::None}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(DevSimUploadAgain, SecondUploadStartsAfreshFromContact)
{
    TDeviceSimulator sim;
    TToolSide line(sim.SlavePath());
    // With no transfer begun there is no end to report, and a zero limit makes this a plain query.
    EXPECT_FALSE(sim.WaitForTransferEnd(0ms));

    const auto first = TestImage(1);
    ASSERT_EQ(RunUpload(line, first, "K").Acked, kAcksPerUpload);
    // The first transfer must be over here, or the stray bytes below could still count as part of
    // it.
    ASSERT_TRUE(sim.WaitForTransferEnd(5s));

    // Without a new "US" a start byte and image bytes are no transfer.
    line.Write("O");
    // Exactly one sector's worth: had the "O" started a transfer, these bytes would draw a "K" and
    // the quiet read would catch it.
    line.Write(std::string(128, '\0'));
    EXPECT_EQ(line.Read(1, kQuiet), "");
    EXPECT_EQ(sim.Report().TransfersStarted, 1);

    const auto second = TestImage(2);
    const TUploadOutcome out = RunUpload(line, second, "K");
    EXPECT_EQ(out.Acked, kAcksPerUpload);
    EXPECT_EQ(out.Echo, std::string(1, static_cast<char>(Sum8(second))));

    const TDevSimReport r = sim.Report();
    EXPECT_EQ(r.TransfersStarted, 2);
    EXPECT_EQ(r.TransfersCompleted, 2);
    EXPECT_EQ(r.HandshakesAnswered, 2);
    // Sectors are counted for the latest transfer alone, otherwise this would be 978. The transfer
    // and handshake counts above add up over both uploads.
    EXPECT_EQ(r.SectorsReceived, 489);
    EXPECT_TRUE(r.Image == ExpectedImage(second));
}

// A device busy writing a sector to flash does not hear what comes meanwhile;
// the simulator hears it but records it.
TEST(DevSimAckDelay, SectorSentBeforeItsAckIsRecorded)
{
    constexpr auto kFlashWrite = 200ms;
    TDeviceSimulator sim({.AckDelay = kFlashWrite});
    TToolSide line(sim.SlavePath());
    line.Write("US");
    ASSERT_EQ(line.Read(2, 5s), "OK");
    const auto image = TestImage(0);

    // Sectors 4 and 5 back to back: 5 comes before the device asked for it.
    line.Write("O");
    // Started before the sectors go out, so the time to the first "K" covers the whole flash
    // delay.
    const auto start = std::chrono::steady_clock::now();
    line.Write(image.data(), 2 * 128);
    EXPECT_EQ(line.Read(1, 5s), "K");
    EXPECT_GE(std::chrono::steady_clock::now() - start, kFlashWrite);
    EXPECT_EQ(line.Read(1, 5s), "K");
    // Sector 6 only once the device has asked for it.
    line.Write(image.data() + 2 * 128, 128);
    EXPECT_EQ(line.Read(1, 5s), "K");

    const TDevSimReport r = sim.Report();
    EXPECT_EQ(r.SectorsReceived, 3);
    // All of sector 5 arrived while the acknowledgement of sector 4 was pending. Sector 6 adds
    // nothing, as both answers had been read before it was sent. The early sector is still
    // processed, hence three sectors received.
    EXPECT_EQ(r.BytesBeforeAck, 128);
}

// ---- a device that stops or goes away -----------------------------------------

class DevSimStopBefore : public ::testing::TestWithParam<int> {};

// The device takes sector n-1 but leaves it unanswered, so it has received one sector more than
// the tool saw acknowledged. For n = 200 it receives sectors 4 to 199, which is 196, and
// acknowledges 4 to 198, which is 195.
TEST_P(DevSimStopBefore, GoesQuietThenTakesNewContact)
{
    const int n = GetParam();
    TDeviceSimulator sim({.StopBeforeSector = n});
    TToolSide line(sim.SlavePath());

    // The wait for the missing acknowledgement runs out in full, so the limits are kept to a
    // second.
    const TUploadOutcome out = RunUpload(line, TestImage(0), "K", {.Ack = 1000ms, .Echo = 1000ms});
    EXPECT_EQ(out.Acked, n - 5);   // sectors 4 .. n-2 acknowledged: the wait before n is the one in vain
    EXPECT_EQ(out.BadAck, "");
    EXPECT_TRUE(sim.WaitForTransferEnd(0ms));
    TDevSimReport r = sim.Report();
    EXPECT_EQ(r.SectorsReceived, n - 4);
    EXPECT_FALSE(r.TransferComplete);
    EXPECT_FALSE(r.EchoSent);

    // Stopping ends the transfer, not the device: it is back to waiting for contact and answers as
    // at the start.
    line.Write("US");
    EXPECT_EQ(line.Read(2, 5s), "OK");
}

// The smallest n that leaves a sector to receive, one in the middle, and the last sector.
INSTANTIATE_TEST_SUITE_P(Sectors, DevSimStopBefore, ::testing::Values(5, 200, 492));

class DevSimCloseAfter : public ::testing::TestWithParam<int> {};

// The line drops once sector n is in, in place of its answer. For n = 100 sectors 4 to 99 are
// acknowledged, which is 96, and 97 are received.
TEST_P(DevSimCloseAfter, ToolSeesTheLineGo)
{
    const int n = GetParam();
    TDeviceSimulator sim({.CloseAfterSector = n});
    TToolSide line(sim.SlavePath());

    const TUploadOutcome out = RunUpload(line, TestImage(0), "K");
    EXPECT_EQ(out.Acked, n - 4);
    EXPECT_TRUE(out.LineLost);
    EXPECT_TRUE(sim.WaitForTransferEnd(5s));
    const TDevSimReport r = sim.Report();
    EXPECT_TRUE(r.LineClosed);
    EXPECT_EQ(r.SectorsReceived, n - 3);
    EXPECT_FALSE(r.EchoSent);
}

// At 492 all 489 sectors arrive, yet the line goes before the checksum could be echoed.
INSTANTIATE_TEST_SUITE_P(Sectors, DevSimCloseAfter, ::testing::Values(4, 100, 492));

TEST(DevSimCloseLine, OnDemandDuringTransferEndsIt)
{
    TDeviceSimulator sim;
    TToolSide line(sim.SlavePath());
    line.Write("US");
    ASSERT_EQ(line.Read(2, 5s), "OK");
    line.Write("O");
    line.Write(std::string(100, 'x'));
    // Waits up to about a second for 2 + 1 + 100 bytes, so that the close falls inside a sector:
    // 100 bytes are short of the 128 that would complete it.
    for (int i = 0; i < 1000 && sim.Report().BytesReceived < 103; ++i)
        std::this_thread::sleep_for(1ms);

    sim.CloseLine();
    // A lost line ends the read with nothing, just as a timeout does; LineLost tells the two
    // apart.
    EXPECT_EQ(line.Read(1, 5s), "");
    EXPECT_TRUE(line.LineLost());
    EXPECT_TRUE(sim.WaitForTransferEnd(0ms));
    EXPECT_TRUE(sim.Report().LineClosed);
    sim.CloseLine();   // a second close is harmless
}

TEST(DevSimWait, StopTokenEndsTheWait)
{
    TDeviceSimulator sim;
    std::stop_source stop;
    // Declared after `stop`, which it uses by reference, so it is destroyed and joined first.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    // No transfer ever starts and the limit is the longest there is, so only the stop request can
    // end this wait.
    EXPECT_FALSE(sim.WaitForTransferEnd(std::chrono::milliseconds::max(), stop.get_token()));
}

// ---- the trace -----------------------------------------------------------------

// What an event sink is told, collected from the simulator's thread.
class TTraceRecorder {
public:
    // The returned function keeps a pointer to this recorder, so the recorder must outlive the
    // simulator. The tests declare it first for that reason.
    TDevSimEventSink Sink()
    {
        return [this](std::string_view event) {
            const std::lock_guard lock(Mutex_);
            // Stores a copy, as the view need not stay valid after the call.
            Events_.emplace_back(event);
            Changed_.notify_all();
        };
    }
    // The events once the last of them is `last`, or what came within `limit`.
    std::vector<std::string> Until(const std::string& last, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(Mutex_);
        // Looks only at the newest event. If `last` also occurs earlier in the expected trace this
        // may return too soon, and if more events follow it at once the full limit may pass. Where
        // lines repeat, wait by count instead.
        Changed_.wait_for(lock, limit, [&] { return !Events_.empty() && Events_.back() == last; });
        return Events_;
    }
    // The events once there are `count` of them, or what came within `limit`.
    std::vector<std::string> Until(std::size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(Mutex_);
        Changed_.wait_for(lock, limit, [&] { return Events_.size() >= count; });
        // May hold more than `count` events if further ones came in before the waiter woke, so a
        // comparison also shows surplus lines.
        return Events_;
    }

private:
    std::mutex Mutex_;
    std::condition_variable Changed_;
    std::vector<std::string> Events_;
};

std::string Hex2(std::uint8_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

// The first sector and every 50th up to `last`, answered with `answer`.
std::vector<std::string> TracedSectors(int last, const std::string& answer)
{
    std::vector<std::string> lines;
    // Steps 4, 50, 100, 150 and so on; plainly adding 50 to the first sector would give 54. A
    // `last` of 491 yields ten lines, one of 49 only the line for sector 4.
    for (int sector = 4; sector <= last; sector = sector == 4 ? 50 : sector + 50) {
        char text[96];
        // Sectors start at 4, so sector 50 is the 47th received.
        std::snprintf(text, sizeof text, "sector %03d received (%d of 489): answering %s", sector, sector - 3,
                      answer.c_str());
        lines.emplace_back(text);
    }
    return lines;
}

struct TTraceCase {
    const char* Name;
    TDevSimOptions Options;
    std::string Ack;                                          // as RunUpload awaits it
    std::string Reply;                                        // the reply's line
    int LastAnswered;                                         // the last sector acknowledged
    std::string Answer;                                       // as the trace shows the acknowledgement
    // A function because the checksum is known only once the test has built its image.
    std::function<std::vector<std::string>(std::uint8_t)> End;  // the lines after the sectors, given the checksum
};

void PrintTo(const TTraceCase& c, std::ostream* os) { *os << c.Name; }

class DevSimTrace : public ::testing::TestWithParam<TTraceCase> {};

// One line per event, and faults as they fire; sectors only now and then.
TEST_P(DevSimTrace, TellsWhatTheDeviceReceivesAndAnswers)
{
    const TTraceCase& c = GetParam();
    TTraceRecorder trace;
    TDeviceSimulator sim(c.Options, trace.Sink());
    TToolSide line(sim.SlavePath());
    const auto image = TestImage(4);
    // The outcome is dropped, since the trace is what counts here. The short limits keep the cases
    // that never get their answer from waiting long.
    RunUpload(line, image, c.Ack, {.Ack = 1000ms, .Echo = 1000ms});

    std::vector<std::string> expected = {"request 1: \"US\"", c.Reply, "start byte \"O\": transfer 1"};
    for (const auto& sector : TracedSectors(c.LastAnswered, c.Answer))
        expected.push_back(sector);
    for (const auto& end : c.End(Sum8(image)))
        expected.push_back(end);
    // Waits for the last expected line, then compares the whole list, so a missing, extra or
    // misplaced line fails too.
    EXPECT_EQ(trace.Until(expected.back(), 5s), expected);
}

// LastAnswered stops short of the sector at which a fault fires, because that sector has its own
// line in End. StopAt therefore has 98: sectors 4 and 50 are traced as answered, and 99 is the one
// left without an answer. In the second case the noise is NUL, backslash and quote, which the
// trace shows as \x00, \x5C and \x22, so that they cannot be confused with its own quoting.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevSimTrace,
    ::testing::Values(
        TTraceCase{"Healthy", {}, "K", "reply \"OK\"", 491, "\"K\"",
                   [](std::uint8_t sum) {
                       return std::vector<std::string>{"sector 492 received (489 of 489): checksum " + Hex2(sum),
                                                       "echo " + Hex2(sum)};
                   }},
        TTraceCase{"AckFaultsLateReplyWrongEcho",
                   {.ReplyDelay = 20ms, .LowerCaseAck = true, .NoiseBeforeAck = std::string("\0\\\"", 3),
                    .DoubleAck = true, .Echo = TDevSimOptions::TEcho::Wrong},
                   std::string("\0\\\"kk", 5), "reply \"OK\" in 20 ms (late)", 491, "\"\\x00\\x5C\\x22kk\"",
                   [](std::uint8_t sum) {
                       return std::vector<std::string>{
                           "sector 492 received (489 of 489): checksum " + Hex2(sum),
                           "echo " + Hex2(static_cast<std::uint8_t>(sum + 1)) + " instead of the checksum (wrong-echo)"};
                   }},
        TTraceCase{"NoEcho", {.Echo = TDevSimOptions::TEcho::None}, "K", "reply \"OK\"", 491, "\"K\"",
                   [](std::uint8_t sum) {
                       return std::vector<std::string>{"sector 492 received (489 of 489): checksum " + Hex2(sum),
                                                       "no echo (no-echo)"};
                   }},
        TTraceCase{"StopAt", {.StopBeforeSector = 100}, "K", "reply \"OK\"", 98, "\"K\"",
                   [](std::uint8_t) {
                       return std::vector<std::string>{
                           "sector 099 received (96 of 489): no acknowledgement from here on (stop-at=100)"};
                   }},
        TTraceCase{"CloseAt", {.CloseAfterSector = 50}, "K", "reply \"OK\"", 49, "\"K\"",
                   [](std::uint8_t) {
                       return std::vector<std::string>{
                           "sector 050 received (47 of 489): dropping the line (close-at=50)", "line closed"};
                   }}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(DevSimTrace, SilentDeviceTellsOfEachRequestItLeavesUnanswered)
{
    TTraceRecorder trace;
    TDeviceSimulator sim({.Silent = true}, trace.Sink());
    TToolSide line(sim.SlavePath());
    line.Write("USxUS");
    // Waits by count because "no reply (silent)" comes twice, and waiting for that text could end
    // after the first. The "x" between the requests leaves no line of its own.
    EXPECT_EQ(trace.Until(4, 5s), (std::vector<std::string>{"request 1: \"US\"", "no reply (silent)",
                                                             "request 2: \"US\"", "no reply (silent)"}));
    EXPECT_EQ(line.Read(1, kQuiet), "");
}

// ---- line pacing -------------------------------------------------------------

TEST(DevSimPacing, SectorTakesItsLineTimeAt9600)
{
    TDeviceSimulator sim({.PaceBaud = 9600});
    TToolSide line(sim.SlavePath());
    line.Write("US");
    ASSERT_EQ(line.Read(2, 5s), "OK");

    // 128 bytes of 10 bits at 9600 baud: 133.3 ms before the device can answer.
    const auto sector = TestImage(0);
    line.Write("O");
    // Started after the "O", so only the sector's own bytes are timed. The bound of 133 ms is the
    // computed time rounded down.
    const auto start = std::chrono::steady_clock::now();
    line.Write(sector.data(), 128);
    ASSERT_EQ(line.Read(1, 5s), "K");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 133ms);
    EXPECT_EQ(sim.Report().SectorsReceived, 1);
}

} // namespace

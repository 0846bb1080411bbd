// The outcome record of a command, on the scripted link: which outcome,
// which sector, how many image bytes went out, the checksum and the time from
// the open of the port, for every way a command can end.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "device_protocol.h"
#include "protocol_fixture.h"
#include "scripted_link.h"

namespace {

using namespace vessaro_test;

constexpr std::size_t kAllImageBytes = 62592;

struct TOutcomeCase {
    const char* Name;
    TFakeDeviceOptions Device;
    // Faults of the link and the front end, set before the command runs.
    std::function<void(TScriptedLink&, TFakeDevice&)> Arrange;
    TOutcome Kind;
    int Sector;
    std::size_t BytesSent;
    bool ChecksumKnown;
    std::string Error;
    // The time from the open to the outcome lies in [low, high] ms of the
    // link's clock.
    std::int64_t LowMs;
    std::int64_t HighMs;
};

void PrintTo(const TOutcomeCase& c, std::ostream* os) { *os << c.Name; }

// "US" and the start byte come before the image: the put of image byte n
// (0-based) is put number 3 + n.
constexpr std::size_t PutOfImageByte(std::size_t n)
{
    return 3 + n;
}

// The healthy device acknowledges 2 ms after each sector and echoes 2 ms
// after the last: 489 x 2 ms of device time.
const TOutcomeCase kOutcomeCases[] = {
    {"Ok", {}, {}, TOutcome::Ok, 492, kAllImageBytes, true, "", 978, 978},
    {"NoContact", {.Reply = std::nullopt}, {}, TOutcome::NoContact, 0, 0, false, "", 55'000, 110'000},
    // Sectors 5..99 acknowledged; then the full wait of 50 ticks.
    {"SectorFailed", {.StopBeforeSector = 100}, {}, TOutcome::SectorFailed, 100, 96 * 128, true, "",
     95 * 2 + 2750, 95 * 2 + 2805},
    {"ChecksumFailed", {.Echo = TFakeDeviceOptions::TEcho::None}, {}, TOutcome::ChecksumFailed, 492,
     kAllImageBytes, true, "", 488 * 2 + 5500, 488 * 2 + 5555},
    {"PortErrorAtTheOpen", {},
     [](TScriptedLink& link, TFakeDevice&) { link.FailOpen("ie_BadId - Specified comport doesn't exist"); },
     TOutcome::PortError, 0, 0, false, "ie_BadId - Specified comport doesn't exist", 0, 0},
    // The sixth byte of sector 7 finds the output queue full.
    {"PortErrorInSector7", {},
     [](TScriptedLink& link, TFakeDevice&) {
         link.FailPutAt(PutOfImageByte(3 * 128 + 5), "Output buffer too small for block");
     },
     TOutcome::PortError, 7, 3 * 128 + 5, true, "Output buffer too small for block", 3 * 2, 3 * 2},
    {"PortLostInTheFirstSector", {},
     [](TScriptedLink& link, TFakeDevice&) {
         link.LosePortAt(PutOfImageByte(10), "Serial port lost: the device has gone away");
     },
     TOutcome::PortLost, 4, 10, true, "Serial port lost: the device has gone away", 0, 0},
    // The window closes while the tool waits for the acknowledgement of
    // sector 6, that is, before sector 7.
    {"CancelledBeforeSector7", {.AckDelayMs = 20},
     [](TScriptedLink& link, TFakeDevice& device) {
         link.OnProcessEvents([&device] {
             if (device.SectorsReceived() == 3)
                 throw TCommandCancelled();
         });
     },
     TOutcome::Cancelled, 7, 3 * 128, true, "Operation cancelled", 2 * 20, 3 * 20},
    {"CancelledBeforeTheTransfer", {.Reply = std::nullopt},
     [](TScriptedLink& link, TFakeDevice&) {
         link.OnProcessEvents([&link] {
             if (link.Puts().size() >= 6)
                 throw TCommandCancelled();
         });
     },
     TOutcome::Cancelled, 0, 0, false, "Operation cancelled", 2 * 55, 3 * 110},
};

class OutcomeRecord : public ::testing::TestWithParam<TOutcomeCase> {};

TEST_P(OutcomeRecord, TellsHowAndWhereTheCommandEnded)
{
    const TOutcomeCase& c = GetParam();
    const auto image = MakeImage(PatternImage());
    // The clock does not start at 0, so that a duration taken from the wrong
    // start shows.
    TScriptedLink link(1'000'000);
    TFakeDevice device(link, c.Device);
    TRecordingObserver observer;
    TDeviceProtocol protocol(link, observer);
    if (c.Arrange)
        c.Arrange(link, device);

    link.Advance(5'000);   // the protocol's own age does not count
    const std::int64_t openedAt = link.Now();
    try {
        if (!protocol.ConnectDevice())
            protocol.SendRom(image);
    } catch (const std::exception&) {
        // Passed out as it is; the record says what it was.
    }

    const TUploadOutcome& outcome = protocol.Outcome();
    EXPECT_EQ(OutcomeName(outcome.Kind), OutcomeName(c.Kind));
    EXPECT_EQ(outcome.Sector, c.Sector);
    EXPECT_EQ(outcome.BytesSent, c.BytesSent);
    if (c.ChecksumKnown)
        EXPECT_EQ(outcome.Checksum, ExpectedChecksum(image));
    else
        EXPECT_FALSE(outcome.Checksum.has_value());
    EXPECT_EQ(outcome.Error, c.Error);
    EXPECT_GE(outcome.Duration.count(), c.LowMs);
    EXPECT_LE(outcome.Duration.count(), c.HighMs);
    EXPECT_EQ(outcome.Duration.count(), link.Now() - openedAt) << "taken when the outcome was decided";
}

INSTANTIATE_TEST_SUITE_P(Outcome, OutcomeRecord, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Outcome, NamesAreTheOnesReportsUse)
{
    const std::pair<TOutcome, const char*> names[] = {
        {TOutcome::Pending, "pending"},
        {TOutcome::Ok, "ok"},
        {TOutcome::NoContact, "no-contact"},
        {TOutcome::SectorFailed, "sector-failed"},
        {TOutcome::ChecksumFailed, "checksum-failed"},
        {TOutcome::PortError, "port-error"},
        {TOutcome::PortLost, "port-lost"},
        {TOutcome::Cancelled, "cancelled"},
    };
    for (const auto& [outcome, name] : names)
        EXPECT_EQ(OutcomeName(outcome), name);
}

TEST(Outcome, PendingFromContactUntilTheTransferEndsAndAfreshForTheNextCommand)
{
    const auto image = MakeImage(ErasedImage());
    TScriptedLink link;
    TRecordingObserver observer;
    TDeviceProtocol protocol(link, observer);
    {
        TFakeDevice failing(link, {.StopBeforeSector = 5});
        ASSERT_FALSE(protocol.ConnectDevice());
        EXPECT_EQ(protocol.Outcome().Kind, TOutcome::Pending);
        EXPECT_EQ(protocol.Outcome().Sector, 0);
        protocol.SendRom(image);
        ASSERT_EQ(protocol.Outcome().Kind, TOutcome::SectorFailed);
    }

    // A new command starts a new record: nothing of the failure is left.
    TFakeDevice silent(link, {.Reply = std::nullopt});
    ASSERT_TRUE(protocol.ConnectDevice());
    EXPECT_EQ(protocol.Outcome().Kind, TOutcome::NoContact);
    EXPECT_EQ(protocol.Outcome().Sector, 0);
    EXPECT_EQ(protocol.Outcome().BytesSent, 0u);
    EXPECT_FALSE(protocol.Outcome().Checksum.has_value());
}

} // namespace

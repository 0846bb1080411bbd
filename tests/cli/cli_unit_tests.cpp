// The words vessaro-flash builds from records: a device's verdict from its
// outcome, and the port list for scripts and for the eye. The end-to-end
// tests run the real binary; these cover what one machine cannot show (a
// lost port after the last sector, a port list of several rows).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "verdict.h"

namespace {

TUploadOutcome Outcome(TOutcome kind, int sector = 0, std::size_t bytesSent = 0, std::string error = {})
{
    TUploadOutcome outcome;
    outcome.Kind = kind;
    outcome.Sector = sector;
    outcome.BytesSent = bytesSent;
    outcome.Checksum = 0x0A;
    outcome.Duration = std::chrono::milliseconds(68449);
    outcome.Error = std::move(error);
    return outcome;
}

struct TVerdictCase {
    const char* Name;
    TUploadOutcome Outcome;
    std::string Verdict;
};

void PrintTo(const TVerdictCase& c, std::ostream* os)
{
    *os << c.Name;
}

class Verdict : public ::testing::TestWithParam<TVerdictCase> {};

TEST_P(Verdict, SaysWhatTheDeviceNowHolds)
{
    EXPECT_EQ(VerdictText(GetParam().Outcome), GetParam().Verdict);
}

const std::string kLost = "Serial port lost: the device has gone away (read failed)";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Verdict,
    ::testing::Values(
        TVerdictCase{"Confirmed", Outcome(TOutcome::Ok, 492, 62592),
                     "firmware confirmed by the device: 62592 bytes, checksum 0x0A, 68.4 s"},
        TVerdictCase{"NoContact", Outcome(TOutcome::NoContact), "no contact: the device did not answer 1000 requests"},
        TVerdictCase{"SectorFailed", Outcome(TOutcome::SectorFailed, 100, 96 * 128),
                     "no acknowledgement before sector 100: the device holds an incomplete firmware; run the upload "
                     "again"},
        TVerdictCase{"ChecksumFailed", Outcome(TOutcome::ChecksumFailed, 492, 62592),
                     "the device did not confirm checksum 0x0A: run the upload again"},
        TVerdictCase{"CancelledBeforeTheTransfer", Outcome(TOutcome::Cancelled, 0, 0, "Operation cancelled"),
                     "cancelled before the transfer: the device is unchanged"},
        TVerdictCase{"CancelledAtTheFirstSector", Outcome(TOutcome::Cancelled, 4, 0, "Operation cancelled"),
                     "cancelled at sector 4: the device holds an incomplete firmware"},
        TVerdictCase{"PortError", Outcome(TOutcome::PortError, 0, 0, "ie_BadId - Specified comport doesn't exist"),
                     "ie_BadId - Specified comport doesn't exist."},
        TVerdictCase{"PortLostInTheHandshake", Outcome(TOutcome::PortLost, 0, 0, kLost),
                     kLost + ", before the transfer: the device is unchanged"},
        TVerdictCase{"PortLostInTheTransfer", Outcome(TOutcome::PortLost, 51, 47 * 128, kLost),
                     kLost + ", at sector 51: the device holds an incomplete firmware"},
        TVerdictCase{"PortLostAwaitingTheEcho", Outcome(TOutcome::PortLost, 492, 62592, kLost),
                     kLost + ", after the last sector: the device did not confirm checksum 0x0A; run the upload again"},
        // An error that was none of the link's: its message, as the window shows it.
        TVerdictCase{"OtherError", Outcome(TOutcome::Pending, 0, 0, "SendRom called with an image that holds no file"),
                     "SendRom called with an image that holds no file."}),
    [](const auto& info) { return std::string(info.param.Name); });

const std::vector<TPortInfo> kPorts = {
    {"/dev/ttyS0", "", ""},
    {"/dev/ttyUSB0", "FT232R USB UART (FTDI, serial A1B2)", "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"},
};

TEST(PortList, ForScriptsTabsAndEmptyFields)
{
    EXPECT_EQ(PortListText(kPorts, false), "/dev/ttyS0\t\t\n"
                                           "/dev/ttyUSB0\tFT232R USB UART (FTDI, serial A1B2)\t"
                                           "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0\n");
    EXPECT_EQ(PortListText({}, false), "");
}

TEST(PortList, ForTheEyeAHeaderAlignedColumnsAndDashes)
{
    EXPECT_EQ(PortListText(kPorts, true),
              "DEVICE        DESCRIPTION                          BY-ID\n"
              "/dev/ttyS0    -                                    -\n"
              "/dev/ttyUSB0  FT232R USB UART (FTDI, serial A1B2)  /dev/serial/by-id/usb-FTDI_FT232R-if00-port0\n");
}

TEST(PortList, HintNamesThePortsOrTheirAbsence)
{
    EXPECT_EQ(PortListHint(kPorts), "serial ports: /dev/ttyS0, /dev/ttyUSB0");
    EXPECT_EQ(PortListHint({}), "no serial ports found");
}

// The end of an upload as every mode says it: the label in front, a
// network port's name not said twice, a hint after a port error, nothing for
// a confirmed upload when quiet.
TEST(UploadEnd, LinesForEveryMode)
{
    const std::string net = "rfc2217://127.0.0.1:4000";
    EXPECT_TRUE(UploadEndLines("/dev/ttyUSB0", "L", Outcome(TOutcome::Ok, 492, 62592), true).empty());
    const auto confirmed = UploadEndLines("/dev/ttyUSB0", "L", Outcome(TOutcome::Ok, 492, 62592), false);
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_TRUE(confirmed[0].starts_with("L: firmware confirmed by the device")) << confirmed[0];

    const auto lost = UploadEndLines(net, net, Outcome(TOutcome::PortError, 0, 0, net + ": connection refused"), true);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0], net + ": connection refused.");

    const auto missing = UploadEndLines("/no/such/port", "/no/such/port",
                                        Outcome(TOutcome::PortError, 0, 0, "ie_BadId - Specified comport doesn't exist"),
                                        true);
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_TRUE(missing[1].starts_with("serial ports") || missing[1] == "no serial ports found") << missing[1];
}

} // namespace

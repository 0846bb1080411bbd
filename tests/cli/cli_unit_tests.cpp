// The words vessaro-flash builds from records: a device's verdict from its
// outcome, and the port list for scripts and for the eye. The end-to-end
// tests run the real binary; these cover what one machine cannot show (a
// lost port after the last sector, a port list of several rows).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli_options.h"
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

// A link's error as the protocol records it: message, kind and reason.
TUploadOutcome LinkFailure(TLinkErrorKind kind, std::string error, std::string reason = {},
                           TOutcome outcomeKind = TOutcome::PortError)
{
    TUploadOutcome outcome = Outcome(outcomeKind, 0, 0, std::move(error));
    outcome.ErrorKind = kind;
    outcome.ErrorReason = std::move(reason);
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
        // A port error in the CLI's words, chosen by its kind: the window's
        // texts ("ie_...") are not repeated here.
        TVerdictCase{"NoSuchPort",
                     LinkFailure(TLinkErrorKind::NoSuchPort, "ie_BadId - Specified comport doesn't exist"),
                     "no such port"},
        TVerdictCase{"InUse", LinkFailure(TLinkErrorKind::InUse, "ie_Open - device already open"),
                     "in use by another program"},
        TVerdictCase{"NoPermission",
                     LinkFailure(TLinkErrorKind::NoPermission,
                                 "Permission denied (add your user to the group 'dialout' and log in again)",
                                 "Permission denied"),
                     "Permission denied"},
        TVerdictCase{"NetworkRefused",
                     LinkFailure(TLinkErrorKind::Refused, "Cannot connect to rfc2217://127.0.0.1:1: connection refused",
                                 "connection refused"),
                     "connection refused"},
        TVerdictCase{"NotASerialLine", LinkFailure(TLinkErrorKind::NotASerialLine, "not a serial port (a directory)"),
                     "not a serial port (a directory)"},
        TVerdictCase{"PortLostInTheHandshake", Outcome(TOutcome::PortLost, 0, 0, kLost),
                     kLost + ", before the transfer: the device is unchanged"},
        TVerdictCase{"PortLostInTheTransfer", Outcome(TOutcome::PortLost, 51, 47 * 128, kLost),
                     kLost + ", at sector 51: the device holds an incomplete firmware"},
        TVerdictCase{"PortLostAwaitingTheEcho", Outcome(TOutcome::PortLost, 492, 62592, kLost),
                     kLost + ", after the last sector: the device did not confirm checksum 0x0A; run the upload again"},
        // An error that was none of the link's: its message, as the window shows it.
        TVerdictCase{"OtherError", Outcome(TOutcome::Pending, 0, 0, "SendRom called with an image that holds no file"),
                     "SendRom called with an image that holds no file"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A station uploads to a device as it appears: to try again, the user
// unplugs it and plugs it back in, which is what its verdicts say.
TEST(Verdict, InAStationAFailureMidTransferSaysToPlugTheDeviceBackIn)
{
    const std::string replug = "unplug the device and plug it back in to run the upload again";
    for (const auto& [outcome, verdict] : std::vector<std::pair<TUploadOutcome, std::string>>{
             {Outcome(TOutcome::SectorFailed, 100, 96 * 128),
              "no acknowledgement before sector 100: the device holds an incomplete firmware; " + replug},
             {Outcome(TOutcome::ChecksumFailed, 492, 62592), "the device did not confirm checksum 0x0A: " + replug},
             {Outcome(TOutcome::Cancelled, 4, 0, "Operation cancelled"),
              "cancelled at sector 4: the device holds an incomplete firmware; " + replug},
             {Outcome(TOutcome::Cancelled, 0, 0, "Operation cancelled"),
              "cancelled before the transfer: the device is unchanged"},
             {Outcome(TOutcome::PortLost, 492, 62592, kLost),
              kLost + ", after the last sector: the device did not confirm checksum 0x0A; " + replug},
         })
        EXPECT_EQ(VerdictText(outcome, TRetry::Replug), verdict);
}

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

// A mistake on the command line is named, and where a word is one typo away
// from an option or a scenario, the message says which was meant; a word
// near none, or near two, gets no guess.
TEST(UsageError, NamesTheMistakeAndGuessesOnlyANearMatch)
{
    struct TCase {
        std::vector<std::string> Args;
        std::string Message;
    };
    const std::string devices = "--port DEVICE, --watch PATTERN, --simulate or --dump-image OUT.bin";
    for (const TCase& c : std::vector<TCase>{
             {{}, "no device and no HEX file given (use " + devices + ", and FILE.hex)"},
             {{"--quiet"}, "no device and no HEX file given (use " + devices + ", and FILE.hex)"},
             {{"fw.hex"}, "no device given (use " + devices + ")"},
             {{"--prot", "/dev/ttyUSB0", "fw.hex"}, "unrecognized option '--prot'; did you mean --port?"},
             {{"--prot=/dev/ttyUSB0", "fw.hex"},
              "unrecognized option '--prot=/dev/ttyUSB0'; did you mean --port=/dev/ttyUSB0?"},
             {{"--simulte", "fw.hex"}, "unrecognized option '--simulte'; did you mean --simulate?"},
             {{"--quite", "--simulate", "fw.hex"}, "unrecognized option '--quite'; did you mean --quiet?"},
             {{"--dumpimage=o.bin", "fw.hex"}, "unrecognized option '--dumpimage=o.bin'; did you mean --dump-image=o.bin?"},
             {{"--bogus", "fw.hex"}, "unrecognized option '--bogus'"},
             {{"--ver"}, "unrecognized option '--ver'"},   // verbose or version: no guess
             {{"--simulate", "--", "--prot"}, "(none)"},   // after "--": a file's name
             {{"--simulate=stopat=100", "fw.hex"}, "unknown simulation scenario 'stopat'; did you mean stop-at?"},
             {{"--simulate=ok+kack", "fw.hex"}, "unknown simulation scenario 'kack'; did you mean k-ack?"},
             {{"--simulate=silnt", "fw.hex"}, "unknown simulation scenario 'silnt'; did you mean silent?"},
             {{"--simulate=warp", "fw.hex"}, "unknown simulation scenario 'warp'"},
         }) {
        std::vector<std::string> args = {"vessaro-flash"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::string message = "(none)";
        try {
            ParseCommandLine(static_cast<int>(args.size()), argv.data());
        } catch (const TUsageError& error) {
            message = error.what();
        }
        std::string shown;
        for (const auto& arg : c.Args)
            shown += arg + " ";
        EXPECT_EQ(message, c.Message) << shown;
    }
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

    const auto refused = UploadEndLines(
        net, net,
        LinkFailure(TLinkErrorKind::Refused, "Cannot connect to " + net + ": connection refused", "connection refused"),
        true);
    EXPECT_EQ(refused, std::vector<std::string>{net + ": connection refused"});

    // Nobody holds this path: the holder cannot be named.
    const auto inUse = UploadEndLines("/no/such/port", "/no/such/port",
                                      LinkFailure(TLinkErrorKind::InUse, "ie_Open - device already open"), true);
    EXPECT_EQ(inUse, std::vector<std::string>{"/no/such/port: in use by another program, not visible to this user"});

    TUploadOutcome noSuchPort = Outcome(TOutcome::PortError, 0, 0, "ie_BadId - Specified comport doesn't exist");
    noSuchPort.ErrorKind = TLinkErrorKind::NoSuchPort;
    const auto missing = UploadEndLines("/no/such/port", "/no/such/port", noSuchPort, true);
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_TRUE(missing[1].starts_with("serial ports") || missing[1] == "no serial ports found") << missing[1];

    const auto silent = UploadEndLines("/dev/ttyUSB0", "/dev/ttyUSB0", Outcome(TOutcome::NoContact), true);
    ASSERT_EQ(silent.size(), 2u);
    EXPECT_EQ(silent[1], "check the cable, the device's power and that it is waiting for an update, and the port");
}

// A socket:// port whose server spoke Telnet: what to use instead, in place
// of the hint to check the cable; nothing of it for a confirmed upload.
TEST(UploadEnd, TelnetOnARawPortNamesTheRfc2217Port)
{
    const std::string raw = "socket://127.0.0.1:4000";
    TUploadOutcome noContact = Outcome(TOutcome::NoContact);
    noContact.ServerSpeaksTelnet = true;
    EXPECT_EQ(UploadEndLines(raw, raw, noContact, true),
              (std::vector<std::string>{raw + ": no contact: the device did not answer 1000 requests",
                                        "the server speaks Telnet; use rfc2217://127.0.0.1:4000"}));
    TUploadOutcome confirmed = Outcome(TOutcome::Ok, 492, 62592);
    confirmed.ServerSpeaksTelnet = true;
    EXPECT_EQ(UploadEndLines(raw, raw, confirmed, false).size(), 1u);
}

// A refused open: the system's reason, and the group to join only when that
// group may open the device (not the owner's group of a crw------- node).
TEST(UploadEnd, RefusedOpenNamesTheGroupOnlyWhenItHasAccess)
{
    char folder[] = "/tmp/cli_unit-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string node = std::string(folder) + "/tty";
    const int fd = ::open(node.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const TUploadOutcome refused = LinkFailure(TLinkErrorKind::NoPermission, "Permission denied", "Permission denied");

    ASSERT_EQ(::chmod(node.c_str(), 0600), 0);
    EXPECT_EQ(UploadEndLines(node, node, refused, true), std::vector<std::string>{node + ": Permission denied"});

    ASSERT_EQ(::chmod(node.c_str(), 0660), 0);
    struct stat st {};
    ASSERT_EQ(::stat(node.c_str(), &st), 0);
    const group* owner = ::getgrgid(st.st_gid);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(UploadEndLines(node, node, refused, true),
              (std::vector<std::string>{node + ": Permission denied",
                                        "add your user to the group '" + std::string(owner->gr_name) +
                                            "' and log in again"}));
    ::unlink(node.c_str());
    ::rmdir(folder);
}

} // namespace

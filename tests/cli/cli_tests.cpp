// vessaro-flash end to end: the real binary against its built-in simulated
// devices, with its exit codes, stdout and stderr as a script sees them.
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "hex_fixture.h"

namespace {

const std::string kChecksumOk = "Pr\xC3\xBC" "fsumme OK";
const std::string kChecksumFailed = "Pr\xC3\xBC" "fsumme Fehler";
constexpr int kRunTimeoutMs = 120000;

struct TRun {
    int ExitCode = -1;
    bool Crashed = false;
    std::string Out;
    std::string Err;
};

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));   // unterminated: shows up as a difference
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

QStringList ToArgs(const std::vector<std::string>& args)
{
    QStringList list;
    for (const auto& arg : args)
        list << QString::fromStdString(arg);
    return list;
}

TRun Finish(QProcess& process)
{
    TRun run;
    if (process.state() != QProcess::NotRunning) {
        EXPECT_TRUE(process.waitForFinished(kRunTimeoutMs)) << "vessaro-flash did not end";
    }
    run.Crashed = process.exitStatus() != QProcess::NormalExit;
    run.ExitCode = process.exitCode();
    run.Out = process.readAllStandardOutput().toStdString();
    run.Err = process.readAllStandardError().toStdString();
    return run;
}

TRun RunFlash(const std::vector<std::string>& args)
{
    QProcess process;
    process.start(VESSARO_FLASH_BIN, ToArgs(args));
    EXPECT_TRUE(process.waitForStarted());
    return Finish(process);
}

// `row` is made of `cells` separated by two or more blanks; "*" matches any
// cell, and a last cell "s" matches a time such as "3.2 s".
bool IsRow(const std::string& row, const std::vector<std::string>& cells)
{
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < row.size()) {
        auto gap = row.find("  ", pos);
        parts.push_back(row.substr(pos, gap == std::string::npos ? std::string::npos : gap - pos));
        if (gap == std::string::npos)
            break;
        pos = row.find_first_not_of(' ', gap);
    }
    if (cells.size() == 4 && cells[3] == "s") {
        // "0.8 s" is one cell with a single blank inside.
        if (parts.size() != 3 || parts[2].size() < 5 || !parts[2].ends_with(" s"))
            return false;
        return parts[0] == cells[0] && parts[1] == cells[1];
    }
    if (parts.size() != cells.size())
        return false;
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (cells[i] != "*" && parts[i] != cells[i])
            return false;
    return true;
}

// Lines that a transfer logs when the device stops acknowledging before `sector`.
std::vector<std::string> LinesUpToFailedSector(int sector)
{
    auto lines = CompleteUploadLines(0);
    lines.resize(static_cast<std::size_t>(2 + sector - 5));
    char text[32];
    std::snprintf(text, sizeof text, "Sektor %03d FEHLER", sector);
    lines.emplace_back(text);
    return lines;
}

class TCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Dir_.isValid());
        Fixture_ = MakeHexFixture();
        QFile file(Dir_.filePath("fw.hex"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Fixture_.Text.data(), static_cast<qint64>(Fixture_.Text.size()));
    }

    std::string Path(const char* name) const { return Dir_.filePath(name).toStdString(); }
    std::string HexPath() const { return Path("fw.hex"); }
    QStringList DirEntries() const { return QDir(Dir_.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir Dir_;
    THexFixture Fixture_;
};

// ---------------------------------------------------------------- usage

TEST(CliUsage, HelpAndVersionGoToStdoutWithStatusZero)
{
    const TRun help = RunFlash({"--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_EQ(help.Out.rfind("Usage: vessaro-flash", 0), 0u) << help.Out;
    for (const char* documented : {"--port", "--simulate", "--dump-image", "--list-ports", "--quiet", "stop-at=N",
                                   "wrong-echo", "close-at=N", "baud=N", "k-ack", "noise"})
        EXPECT_NE(help.Out.find(documented), std::string::npos) << documented;
    EXPECT_EQ(help.Err, "");

    const TRun version = RunFlash({"--version"});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_EQ(version.Out, "vessaro-flash 1.0.0\n");
    EXPECT_EQ(version.Err, "");
}

struct TUsageCase {
    std::vector<std::string> Args;
    std::string Message;   // the first line on stderr, after "vessaro-flash: "
};

void PrintTo(const TUsageCase& c, std::ostream* os)
{
    for (const auto& arg : c.Args)
        *os << arg << ' ';
}

class CliUsageError : public ::testing::TestWithParam<TUsageCase> {};

TEST_P(CliUsageError, ExitsTwoWithMessageAndHint)
{
    const TRun run = RunFlash(GetParam().Args);
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "vessaro-flash: " + GetParam().Message + "\nTry 'vessaro-flash --help' for more information.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsageError,
    ::testing::Values(
        TUsageCase{{}, "no device given (use --port DEVICE, --simulate or --dump-image OUT.bin)"},
        TUsageCase{{"fw.hex"}, "no device given (use --port DEVICE, --simulate or --dump-image OUT.bin)"},
        TUsageCase{{"--simulate"}, "no HEX file given"},
        TUsageCase{{"--bogus", "fw.hex"}, "unrecognized option '--bogus'"},
        TUsageCase{{"--quiet=yes", "--simulate", "fw.hex"}, "unrecognized option '--quiet=yes'"},
        TUsageCase{{"-x", "fw.hex"}, "invalid option -- 'x'"},
        TUsageCase{{"fw.hex", "--port"}, "option '--port' requires an argument"},
        TUsageCase{{"--port", "/dev/ttyS0", "a.hex", "b.hex"}, "more than one HEX file given ('b.hex')"},
        TUsageCase{{"--port=/dev/ttyS0", "-p", "/dev/ttyS0", "a.hex"}, "port '/dev/ttyS0' given more than once"},
        TUsageCase{{"--simulate=warp", "a.hex"}, "unknown simulation scenario 'warp'"},
        TUsageCase{{"--simulate=ok++late", "a.hex"}, "empty scenario in --simulate='ok++late'"},
        TUsageCase{{"--simulate=stop-at=4", "a.hex"}, "invalid sector for stop-at '4' (5 to 492)"},
        TUsageCase{{"--simulate=stop-at", "a.hex"}, "simulation scenario 'stop-at' needs a value (stop-at=...)"},
        TUsageCase{{"--simulate=silent=1", "a.hex"}, "simulation scenario 'silent' takes no value"},
        TUsageCase{{"--simulate=65", "a.hex"}, "invalid number of simulated devices '65' (1 to 64)"},
        TUsageCase{{"--simulate=2,3", "a.hex"}, "more than one device count in --simulate='2,3'"},
        TUsageCase{{"--dump-image", "o.bin", "--port", "/dev/ttyS0", "a.hex"},
                   "option '--port' cannot be combined with the other options given"},
        TUsageCase{{"--list-ports", "a.hex"}, "--list-ports takes no file"}));

// "--" ends the options: what follows is the file, however it looks.
TEST_F(TCliTest, DoubleDashEndsOptions)
{
    const TRun run = RunFlash({"--simulate", "--", "--help"});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "vessaro-flash: Cannot open file --help.\n");
}

// ---------------------------------------------------------------- --dump-image

TEST_F(TCliTest, DumpImageWritesTheLoadedImage)
{
    // Both spellings of the option, and the file before the options.
    const std::vector<std::vector<std::string>> spellings = {
        {"--dump-image", Path("a.bin"), HexPath()},
        {HexPath(), "--dump-image=" + Path("b.bin")},
    };
    for (const auto& args : spellings) {
        const TRun run = RunFlash(args);
        ASSERT_EQ(run.ExitCode, 0) << run.Err;
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, "");
    }
    for (const char* name : {"a.bin", "b.bin"}) {
        QFile file(QString::fromStdString(Path(name)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        const QByteArray bytes = file.readAll();
        ASSERT_EQ(bytes.size(), 0x10000) << name;
        for (std::size_t offset = 0; offset < Fixture_.Image.size(); ++offset)
            ASSERT_EQ(static_cast<std::uint8_t>(bytes[static_cast<qsizetype>(offset)]), Fixture_.Image[offset])
                << name << " offset " << offset;
    }
    // Nothing but the hex file and the two images: no temporary left behind.
    EXPECT_EQ(DirEntries().size(), 3) << DirEntries().join(' ').toStdString();
}

TEST_F(TCliTest, DumpImageFailureWritesNothing)
{
    const std::string missing = Path("missing.hex");
    const TRun load = RunFlash({"--dump-image", Path("out.bin"), missing});
    EXPECT_EQ(load.ExitCode, 2);
    EXPECT_EQ(load.Out, "");
    EXPECT_EQ(load.Err, "vessaro-flash: Cannot open file " + missing + ".\n");

    const std::string noFolder = Path("no-such-folder/out.bin");
    const TRun write = RunFlash({"--dump-image", noFolder, HexPath()});
    EXPECT_EQ(write.ExitCode, 2);
    EXPECT_EQ(write.Err, "vessaro-flash: Cannot write file " + noFolder + ": No such file or directory.\n");

    EXPECT_EQ(DirEntries(), QStringList{"fw.hex"});
}

// A file without an end-of-file record loads, with a warning that it may have
// been cut short; the image is the same, and so is the exit status.
TEST_F(TCliTest, DumpImageWarnsOfAFileWithoutEndOfFileRecord)
{
    const std::string eof = ":00000001FF\r\n";
    ASSERT_TRUE(Fixture_.Text.ends_with(eof));
    const std::string cut = Path("cut.hex");
    QFile file(QString::fromStdString(cut));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Fixture_.Text.data(), static_cast<qint64>(Fixture_.Text.size() - eof.size()));
    file.close();

    const TRun run = RunFlash({"--dump-image", Path("cut.bin"), cut});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "vessaro-flash: " + cut + " has no end-of-file record; it may have been cut short\n");
    QFile image(QString::fromStdString(Path("cut.bin")));
    ASSERT_TRUE(image.open(QIODevice::ReadOnly));
    const QByteArray bytes = image.readAll();
    ASSERT_EQ(bytes.size(), 0x10000);
    for (std::size_t offset = 0; offset < Fixture_.Image.size(); ++offset)
        ASSERT_EQ(static_cast<std::uint8_t>(bytes[static_cast<qsizetype>(offset)]), Fixture_.Image[offset]) << offset;
}

// ---------------------------------------------------------------- one device

struct TUploadCase {
    const char* Scenario;
    int ExitCode;
    enum TEnd { Confirmed, FailedAt, ChecksumRejected, LineLost } End;
    int Sector = 0;   // FailedAt: the sector not acknowledged; LineLost: the last one received
};

void PrintTo(const TUploadCase& c, std::ostream* os)
{
    *os << c.Scenario;
}

class CliUpload : public TCliTest, public ::testing::WithParamInterface<TUploadCase> {};

TEST_P(CliUpload, LogsAndExitStatusMatchTheDevice)
{
    const auto& c = GetParam();
    const TRun run = RunFlash({std::string("--simulate=") + c.Scenario, HexPath()});
    ASSERT_FALSE(run.Crashed);
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;

    const auto lines = SplitLines(run.Out);
    auto complete = CompleteUploadLines(Fixture_.Checksum);
    switch (c.End) {
    case TUploadCase::Confirmed:
        EXPECT_EQ(lines, complete);
        EXPECT_EQ(run.Err, "");
        break;
    case TUploadCase::FailedAt:
        EXPECT_EQ(lines, LinesUpToFailedSector(c.Sector));
        EXPECT_EQ(run.Err, "");
        break;
    case TUploadCase::ChecksumRejected:
        complete.back() = kChecksumFailed;
        EXPECT_EQ(lines, complete);
        EXPECT_EQ(run.Err, "");
        break;
    case TUploadCase::LineLost:
        // The lines so far are those of a good upload; the loss is an error
        // on stderr, not a log line.
        ASSERT_GE(lines.size(), 2u);
        ASSERT_LE(lines.size(), static_cast<std::size_t>(2 + c.Sector - 4 + 1));
        EXPECT_TRUE(std::equal(lines.begin(), lines.end(), complete.begin()));
        EXPECT_EQ(run.Err.rfind("vessaro-flash: Serial port lost", 0), 0u) << run.Err;
        EXPECT_EQ(SplitLines(run.Err).size(), 1u) << run.Err;
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CliUpload,
    ::testing::Values(TUploadCase{"ok", 0, TUploadCase::Confirmed},
                      TUploadCase{"k-ack+noise,lower-reply", 0, TUploadCase::Confirmed},
                      TUploadCase{"reply=OOK", 0, TUploadCase::Confirmed},
                      TUploadCase{"late", 0, TUploadCase::Confirmed},
                      TUploadCase{"stop-at=100", 1, TUploadCase::FailedAt, 100},
                      TUploadCase{"wrong-echo", 1, TUploadCase::ChecksumRejected},
                      TUploadCase{"close-at=50", 2, TUploadCase::LineLost, 50}),
    [](const auto& info) {
        std::string name = info.param.Scenario;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST_F(TCliTest, QuietPrintsNothingButKeepsTheStatus)
{
    const TRun ok = RunFlash({"--quiet", "--simulate", HexPath()});
    EXPECT_EQ(ok.ExitCode, 0);
    EXPECT_EQ(ok.Out, "");
    EXPECT_EQ(ok.Err, "");

    const TRun failed = RunFlash({"-q", "--simulate=stop-at=5", HexPath()});
    EXPECT_EQ(failed.ExitCode, 1);
    EXPECT_EQ(failed.Out, "");
    EXPECT_EQ(failed.Err, "");
}

TEST_F(TCliTest, MissingPortIsAnErrorAfterTheFirstLine)
{
    const TRun run = RunFlash({"--port", Path("no-such-port"), HexPath()});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Out, "Verbindungsaufnahme\n");
    EXPECT_EQ(run.Err, "vessaro-flash: ie_BadId - Specified comport doesn't exist.\n");
}

TEST_F(TCliTest, MissingFileTouchesNoPort)
{
    const std::string missing = Path("missing.hex");
    const TRun run = RunFlash({"--port", Path("no-such-port"), missing});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "vessaro-flash: Cannot open file " + missing + ".\n");
}

// ---------------------------------------------------------------- several devices

TEST_F(TCliTest, SeveralDevicesRunIndependently)
{
    const TRun run =
        RunFlash({"--simulate", "--simulate=stop-at=100", "--port", Path("gone"), "--simulate=k-ack", HexPath()});
    ASSERT_FALSE(run.Crashed);
    EXPECT_EQ(run.ExitCode, 2) << "a port error outranks a device's failure";
    EXPECT_EQ(run.Err, "vessaro-flash: gone: ie_BadId - Specified comport doesn't exist.\n");

    // Log lines, each whole and prefixed; then a blank line and the summary.
    std::map<std::string, std::vector<std::string>> byDevice;
    std::vector<std::string> summary;
    bool inSummary = false;
    for (const auto& line : SplitLines(run.Out)) {
        if (!inSummary && line.empty()) {
            inSummary = true;
        } else if (inSummary) {
            summary.push_back(line);
        } else {
            const auto colon = line.find(": ");
            ASSERT_NE(colon, std::string::npos) << "line without prefix: " << line;
            ASSERT_EQ(line.find(' '), colon + 1) << "line without prefix: " << line;
            byDevice[line.substr(0, colon)].push_back(line.substr(colon + 2));
        }
    }
    EXPECT_EQ(byDevice.size(), 4u);
    EXPECT_EQ(byDevice["sim1"], CompleteUploadLines(Fixture_.Checksum));
    EXPECT_EQ(byDevice["sim2"], LinesUpToFailedSector(100));
    EXPECT_EQ(byDevice["sim3"], CompleteUploadLines(Fixture_.Checksum));
    EXPECT_EQ(byDevice["gone"], std::vector<std::string>{"Verbindungsaufnahme"});

    ASSERT_EQ(summary.size(), 5u) << run.Out;
    EXPECT_TRUE(IsRow(summary[0], {"PORT", "OUTCOME", "TIME"})) << summary[0];
    EXPECT_TRUE(IsRow(summary[1], {"sim1", kChecksumOk, "*", "s"})) << summary[1];
    EXPECT_TRUE(IsRow(summary[2], {"sim2", "Sektor 100 FEHLER", "*", "s"})) << summary[2];
    EXPECT_TRUE(IsRow(summary[3], {"gone", "ie_BadId - Specified comport doesn't exist.", "*", "s"})) << summary[3];
    EXPECT_TRUE(IsRow(summary[4], {"sim3", kChecksumOk, "*", "s"})) << summary[4];
}

TEST_F(TCliTest, SeveralDevicesOneFailingExitsOne)
{
    const TRun run = RunFlash({"--simulate=2", "--simulate=wrong-echo", HexPath()});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Err, "");
    EXPECT_NE(run.Out.find("sim1: " + kChecksumOk + "\n"), std::string::npos);
    EXPECT_NE(run.Out.find("sim2: " + kChecksumOk + "\n"), std::string::npos);
    EXPECT_NE(run.Out.find("sim3: " + kChecksumFailed + "\n"), std::string::npos);

    const TRun allGood = RunFlash({"--simulate=3", "--quiet", HexPath()});
    EXPECT_EQ(allGood.ExitCode, 0);
    EXPECT_EQ(allGood.Out, "");
}

// ---------------------------------------------------------------- signals

struct TSignalCase {
    const char* Name;
    int Signal;
    int ExitCode;
    const char* Simulate;
    const char* Started;   // the stdout text after which the signal is sent
};

void PrintTo(const TSignalCase& c, std::ostream* os)
{
    *os << c.Name;
}

class CliSignal : public TCliTest, public ::testing::WithParamInterface<TSignalCase> {};

TEST_P(CliSignal, StopsPromptlyWithItsStatus)
{
    const auto& c = GetParam();
    QProcess process;
    process.start(VESSARO_FLASH_BIN, ToArgs({c.Simulate, HexPath()}));
    ASSERT_TRUE(process.waitForStarted());

    // A paced upload takes over a minute; send the signal in its middle.
    std::string out;
    QElapsedTimer waited;
    waited.start();
    while (out.find(c.Started) == std::string::npos && waited.elapsed() < 60000) {
        process.waitForReadyRead(1000);
        out += process.readAllStandardOutput().toStdString();
    }
    ASSERT_NE(out.find(c.Started), std::string::npos) << out;

    QElapsedTimer stopping;
    stopping.start();
    ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), c.Signal), 0);
    TRun run = Finish(process);
    // Bounds only that the stop does not wait for the upload: it has a minute to go.
    EXPECT_LT(stopping.elapsed(), 10000);
    ASSERT_FALSE(run.Crashed) << "killed by the signal instead of handling it";
    EXPECT_EQ(run.ExitCode, c.ExitCode);
    out += run.Out;
    EXPECT_EQ(out.find("fsumme"), std::string::npos) << "the upload went on";
    EXPECT_NE(run.Err.find("vessaro-flash: Operation cancelled.\n"), std::string::npos) << run.Err;
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignal,
                         ::testing::Values(TSignalCase{"SigInt", SIGINT, 130, "--simulate=baud=9600", "Sektor 007 OK"},
                                           TSignalCase{"SigTerm", SIGTERM, 143, "--simulate=baud=9600", "Sektor 007 OK"},
                                           TSignalCase{"SigIntSeveral", SIGINT, 130, "--simulate=2,baud=9600",
                                                       "sim2: Sektor 007 OK"},
                                           TSignalCase{"SigIntDuringHandshake", SIGINT, 130, "--simulate=silent",
                                                       "Verbindungsaufnahme"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------- terminal

// With stderr on a terminal, a progress line is drawn and redrawn there and
// erased at the end; stdout stays the plain log.
TEST_F(TCliTest, ProgressOnlyOnATerminal)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);

    auto runOnTerminal = [&](std::vector<std::string> args) {
        QProcess process;
        process.setStandardErrorFile(QString::fromStdString(slave));
        process.start(VESSARO_FLASH_BIN, ToArgs(args));
        EXPECT_TRUE(process.waitForStarted());
        std::string terminal;
        char buffer[4096];
        const int flags = ::fcntl(master, F_GETFL);
        ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
        while (!process.waitForFinished(50)) {
            for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
                terminal.append(buffer, static_cast<std::size_t>(n));
        }
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
            terminal.append(buffer, static_cast<std::size_t>(n));
        TRun run = Finish(process);
        run.Err = terminal;
        return run;
    };

    const TRun shown = runOnTerminal({"--simulate=baud=460800", HexPath()});
    EXPECT_EQ(shown.ExitCode, 0);
    EXPECT_EQ(SplitLines(shown.Out), CompleteUploadLines(Fixture_.Checksum));
    EXPECT_NE(shown.Err.find("\r\033[K"), std::string::npos);
    // Somewhere in the middle: bar, percentage, bytes, rate and time left.
    const auto rate = shown.Err.find("B/s  0:0");
    ASSERT_NE(rate, std::string::npos) << shown.Err;
    const auto start = shown.Err.rfind("\033[K[", rate);
    ASSERT_NE(start, std::string::npos);
    const std::string line = shown.Err.substr(start + 3, shown.Err.find(" left", rate) + 5 - start - 3);
    EXPECT_EQ(line.find("] "), 25u) << line;
    EXPECT_NE(line.find("%  "), std::string::npos) << line;
    EXPECT_NE(line.find("/62592 B  "), std::string::npos) << line;
    EXPECT_EQ(shown.Err.substr(shown.Err.size() - 4), "\r\033[J") << "the bar is erased at the end";

    const TRun quiet = runOnTerminal({"--quiet", "--simulate", HexPath()});
    EXPECT_EQ(quiet.ExitCode, 0);
    EXPECT_EQ(quiet.Err, "");
    ::close(master);
}

// ---------------------------------------------------------------- slow

// The one long path: a device that never answers costs the full 1000
// attempts of at least 55 ms each.
TEST_F(TCliTest, SlowSilentDeviceTimesOutAfterAllAttempts)
{
    QElapsedTimer timer;
    timer.start();
    const TRun run = RunFlash({"--simulate=silent", HexPath()});
    const auto seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(SplitLines(run.Out), (std::vector<std::string>{"Verbindungsaufnahme", "TimeOut, keine Verbindung"}));
    EXPECT_EQ(run.Err, "");
    EXPECT_GE(seconds, 55.0);
}

} // namespace

// vessaro-flash end to end: the real binary against its built-in simulated
// devices, with its exit codes, stdout and stderr as a script sees them.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "hex_fixture.h"
#include "hex_text.h"

namespace {

const std::string kChecksumOk = "Pr\xC3\xBC" "fsumme OK";
const std::string kChecksumFailed = "Pr\xC3\xBC" "fsumme Fehler";
constexpr int kRunTimeoutMs = 120000;
// Bounds on waits that must end; generous, they only keep a fault from hanging the run.
constexpr std::chrono::seconds kStartLimit{60};
constexpr std::chrono::seconds kStopLimit{10};
constexpr std::chrono::seconds kRunLimit{120};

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

// The verdicts' times ("68.4 s") as "S s": they vary from run to run.
std::string Timeless(const std::string& text)
{
    // Qt's, not std::regex: g++ 12 warns inside <regex> at -O2 with the sanitizers.
    static const QRegularExpression kSeconds(QStringLiteral(R"(, [0-9]+\.[0-9] s\n)"));
    return QString::fromStdString(text).replace(kSeconds, QStringLiteral(", S s\n")).toStdString();
}

// Whether the whole of `text` matches `pattern`; its first capture in `first`.
bool Matches(const std::string& text, const std::string& pattern, std::string* first = nullptr)
{
    const QRegularExpression whole(QRegularExpression::anchoredPattern(QString::fromStdString(pattern)));
    const QRegularExpressionMatch match = whole.match(QString::fromStdString(text));
    if (first && match.hasMatch())
        *first = match.captured(1).toStdString();
    return match.hasMatch();
}

std::string Hex2(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// The verdict of a device whose upload the device confirmed, as Timeless shows it.
std::string Confirmed(const std::string& port, std::uint8_t checksum)
{
    return "vessaro-flash: " + port + ": firmware confirmed by the device: 62592 bytes, checksum " + Hex2(checksum) +
           ", S s\n";
}

// The hint after a port that does not exist or is no serial line: the ports
// this machine has, as --list-ports finds them.
std::string PortListHint()
{
    QProcess process;
    process.start(VESSARO_FLASH_BIN, {QStringLiteral("--list-ports")});
    EXPECT_TRUE(process.waitForFinished(kRunTimeoutMs));
    std::string hint;
    for (const QString& row : QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        hint += (hint.empty() ? "serial ports: " : ", ") + row.section('\t', 0, 0).toStdString();
    return "vessaro-flash: " + (hint.empty() ? std::string("no serial ports found") : hint) + "\n";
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

// The tables' lambdas make and check files through the fixture: all public.
class TCliTest : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(Dir_.isValid());
        Fixture_ = MakeHexFixture();
        QFile file(Dir_.filePath("fw.hex"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Fixture_.Text.data(), static_cast<qint64>(Fixture_.Text.size()));
    }

    void TearDown() override
    {
        for (const int fd : Kept_)
            ::close(fd);
    }

    std::string Path(const char* name) const { return Dir_.filePath(name).toStdString(); }
    std::string Path(const std::string& name) const { return Path(name.c_str()); }
    std::string HexPath() const { return Path("fw.hex"); }
    // What stderr says of the fixture's data below and above the range sent
    // (it holds some on purpose), for the fixture at `path`.
    static std::string RangeWarning(const std::string& path)
    {
        return "vessaro-flash: " + path +
               ": 7 bytes at 0x0000\u20130x0003, 0xF680\u20130xF682 are outside the range the device takes "
               "(0x0200\u20130xF67F) and are not sent\n";
    }
    std::string RangeWarning() const { return RangeWarning(HexPath()); }
    // Writes `text` to the file `name` in the test's folder; returns its path.
    std::string WriteFile(const std::string& name, const std::string& text) const
    {
        QFile file(QString::fromStdString(Path(name)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.data(), static_cast<qint64>(text.size()));
        return Path(name);
    }
    QStringList DirEntries() const { return QDir(Dir_.path()).entryList(QDir::Files | QDir::Hidden); }
    // Everything in the folder, special files and folders included.
    QStringList AllEntries(const std::string& folder = {}) const
    {
        const QString path = folder.empty() ? Dir_.path() : QString::fromStdString(Path(folder));
        return QDir(path).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // The 65,536 bytes that --dump-image must write.
    std::string ExpectedImage() const
    {
        std::string image(0x10000, '\xFF');
        std::copy(Fixture_.Image.begin(), Fixture_.Image.end(), image.begin());
        return image;
    }

    // A descriptor that stays open until the test ends.
    int Keep(int fd)
    {
        if (fd >= 0)
            Kept_.push_back(fd);
        return fd;
    }

    // A pseudo-terminal's slave side, open; returns its path. The master is kept in `master`.
    std::string OpenTerminal(int& master)
    {
        master = Keep(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        return ::ptsname(master);
    }

    QTemporaryDir Dir_;
    THexFixture Fixture_;
    std::vector<int> Kept_;
};

std::string ReadFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return "<cannot read " + path + ">";
    return file.readAll().toStdString();
}

struct stat LStat(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

std::string Flash()
{
    return VESSARO_FLASH_BIN;
}

// ---------------------------------------------------------------- usage

TEST(CliUsage, HelpAndVersionGoToStdoutWithStatusZero)
{
    const TRun help = RunFlash({"--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_EQ(help.Out.rfind("Usage: vessaro-flash", 0), 0u) << help.Out;
    for (const char* documented : {"--port", "--simulate", "--dump-image", "--list-ports", "--quiet", "stop-at=N",
                                   "wrong-echo", "close-at=N", "baud=N", "k-ack", "noise", "129  ended by SIGHUP",
                                   "130  ended by SIGINT", "143  ended by SIGTERM", "SIGPIPE", "socket://HOST:PORT",
                                   "rfc2217://HOST:PORT"})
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
        TUsageCase{{},
                   "no device and no HEX file given (use --port DEVICE, --watch PATTERN, --simulate or --dump-image "
                   "OUT.bin, and FILE.hex)"},
        TUsageCase{{"fw.hex"}, "no device given (use --port DEVICE, --watch PATTERN, --simulate or --dump-image OUT.bin)"},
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
        TUsageCase{{"--simulate=reply=\\q", "a.hex"}, "unknown escape in reply '\\q' (use \\xHH or \\\\)"},
        TUsageCase{{"--simulate=baud=49", "a.hex"}, "invalid baud rate '49' (50 to 4000000)"},
        // The simulator's first names of the faults are gone: nothing has been released.
        TUsageCase{{"--simulate=stop-before=7", "a.hex"}, "unknown simulation scenario 'stop-before'"},
        TUsageCase{{"--dump-image", "o.bin", "--port", "/dev/ttyS0", "a.hex"},
                   "option '--port' cannot be combined with the other options given"},
        TUsageCase{{"--list-ports", "a.hex"}, "--list-ports takes no file"},
        // A network port's name is checked before the file is loaded.
        TUsageCase{{"--port", "socket://serial-pi", "a.hex"},
                   "invalid network port 'socket://serial-pi': no port given; expected socket://HOST:PORT"},
        TUsageCase{{"--port", "rfc2217://[::1:4001", "a.hex"},
                   "invalid network port 'rfc2217://[::1:4001': the IPv6 address has no closing ']'; expected "
                   "rfc2217://HOST:PORT"},
        TUsageCase{{"-v", "--quiet", "--simulate", "a.hex"}, "option '--verbose' cannot be combined with '--quiet'"},
        // A scenario after a bare --simulate is an operand to getopt: said so,
        // the scenario parser deciding what reads as one.
        TUsageCase{{"--simulate", "4", "a.hex"}, "'4' is not a file; did you mean --simulate=4?"},
        TUsageCase{{"a.hex", "-s", "stop-at=100+k-ack"},
                   "'stop-at=100+k-ack' is not a file; did you mean --simulate=stop-at=100+k-ack?"},
        TUsageCase{{"--simulate", "4"}, "'4' is not a file; did you mean --simulate=4?"},
        TUsageCase{{"--simulate", "warp", "a.hex"}, "more than one HEX file given ('a.hex')"},
        TUsageCase{{"--simulate", "stop-at=4", "a.hex"}, "more than one HEX file given ('a.hex')"},
        TUsageCase{{"--simulate=2", "3", "a.hex"}, "more than one HEX file given ('a.hex')"}));

// A file that is there is a file, however much its name looks like a scenario.
TEST_F(TCliTest, ExistingFileNamedLikeAScenarioIsTheFile)
{
    WriteFile("4", Fixture_.Text);
    QProcess process;
    process.setWorkingDirectory(Dir_.path());
    process.start(VESSARO_FLASH_BIN, ToArgs({"--quiet", "--simulate", "4"}));
    ASSERT_TRUE(process.waitForStarted());
    const TRun run = Finish(process);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Err, RangeWarning("4"));
}

// "--" ends the options: what follows is the file, however it looks.
TEST_F(TCliTest, DoubleDashEndsOptions)
{
    const TRun run = RunFlash({"--simulate", "--", "--help"});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "vessaro-flash: --help: No such file or directory\n");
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
        EXPECT_EQ(run.Err, RangeWarning());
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
    EXPECT_EQ(load.Err, "vessaro-flash: " + missing + ": No such file or directory\n");

    const std::string noFolder = Path("no-such-folder/out.bin");
    const TRun write = RunFlash({"--dump-image", noFolder, HexPath()});
    EXPECT_EQ(write.ExitCode, 2);
    EXPECT_EQ(write.Err,
              RangeWarning() + "vessaro-flash: " + noFolder + ": No such file or directory\n");

    EXPECT_EQ(DirEntries(), QStringList{"fw.hex"});
}

// What --dump-image finds at the path, and what must be there afterwards.
struct TDumpTargetCase {
    const char* Name;
    // Makes the target in the test's folder and returns the argument for
    // --dump-image; nullopt when this machine does not allow making it.
    std::function<std::optional<std::string>(TCliTest&)> Make;
    int ExitCode;
    std::string Refusal;   // after "ARG: "; empty for success
    // Checks the path and the folder after the run; `fifoRead` is what a
    // reader of a FIFO target got.
    std::function<void(TCliTest&, const std::string& fifoRead)> Check;
    bool ReadFifo = false;
};

void PrintTo(const TDumpTargetCase& c, std::ostream* os)
{
    *os << c.Name;
}

class CliDumpTarget : public TCliTest, public ::testing::WithParamInterface<TDumpTargetCase> {
protected:
    // Reads the FIFO at `path` from its writer's first byte to its last, or until the limit.
    static std::string ReadFifo(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return "<cannot open the FIFO>";
        // No writer yet: poll waits for data or for a writer that came and went.
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd in{fd, POLLIN, 0};
            ::poll(&in, 1, 100);
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 && (in.revents & POLLHUP) != 0)
                break;
        }
        ::close(fd);
        return got;
    }
};

std::optional<std::string> MakeNode(TCliTest& test, const char* name, mode_t type, unsigned major, unsigned minor)
{
    const std::string path = test.Path(name);
    if (::mknod(path.c_str(), type | 0666, makedev(major, minor)) != 0)
        return std::nullopt;   // needs root (CI runs as root)
    return path;
}

void ExpectNode(TCliTest& test, const char* name, mode_t type, unsigned major, unsigned minor)
{
    const struct stat st = LStat(test.Path(name));
    EXPECT_EQ(st.st_mode & S_IFMT, type) << name << " was replaced";
    EXPECT_EQ(st.st_rdev, makedev(major, minor)) << name;
}

TEST_P(CliDumpTarget, WritesThroughReplacesOrRefuses)
{
    const auto& c = GetParam();
    const std::optional<std::string> target = c.Make(*this);
    if (!target)
        GTEST_SKIP() << "this machine does not allow making the target: " << std::strerror(errno);

    std::string fifoRead;
    std::thread reader;
    if (c.ReadFifo)
        reader = std::thread([&] { fifoRead = ReadFifo(*target); });
    const TRun run = RunFlash({"--dump-image", *target, HexPath()});
    if (reader.joinable())
        reader.join();

    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    EXPECT_EQ(run.Out, "");
    if (c.Refusal.empty())
        EXPECT_EQ(run.Err, RangeWarning());
    else
        EXPECT_EQ(run.Err, RangeWarning() + "vessaro-flash: " + *target + ": " + c.Refusal + "\n");
    c.Check(*this, fifoRead);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CliDumpTarget,
    ::testing::Values(
        TDumpTargetCase{
            "Fifo",
            [](TCliTest& t) -> std::optional<std::string> {
                const std::string path = t.Path("image.fifo");
                EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
                return path;
            },
            0, "",
            [](TCliTest& t, const std::string& fifoRead) {
                EXPECT_TRUE(fifoRead == t.ExpectedImage()) << fifoRead.size() << " bytes";
                EXPECT_TRUE(S_ISFIFO(LStat(t.Path("image.fifo")).st_mode));
                EXPECT_EQ(t.AllEntries(), (QStringList{"fw.hex", "image.fifo"}));
            },
            true},
        TDumpTargetCase{
            "RegularFileKeepsItsMode",
            [](TCliTest& t) -> std::optional<std::string> {
                const std::string path = t.Path("image.bin");
                QFile file(QString::fromStdString(path));
                EXPECT_TRUE(file.open(QIODevice::WriteOnly));
                file.write(QByteArray(0x20000, 'x'));   // longer than the image: no trace may stay
                file.close();
                EXPECT_EQ(::chmod(path.c_str(), 0604), 0);
                return path;
            },
            0, "",
            [](TCliTest& t, const std::string&) {
                EXPECT_TRUE(ReadFile(t.Path("image.bin")) == t.ExpectedImage());
                EXPECT_EQ(LStat(t.Path("image.bin")).st_mode & 07777, 0604u);
                EXPECT_EQ(t.AllEntries(), (QStringList{"fw.hex", "image.bin"}));
            }},
        TDumpTargetCase{
            "SymbolicLinkReplacesTheFileItNames",
            [](TCliTest& t) -> std::optional<std::string> {
                EXPECT_TRUE(QDir(t.Dir_.path()).mkdir("store"));
                const std::string real = t.Path("store/image.bin");
                QFile file(QString::fromStdString(real));
                EXPECT_TRUE(file.open(QIODevice::WriteOnly));
                file.close();
                EXPECT_EQ(::chmod(real.c_str(), 0640), 0);
                EXPECT_EQ(::symlink("store/image.bin", t.Path("link.bin").c_str()), 0);
                return t.Path("link.bin");
            },
            0, "",
            [](TCliTest& t, const std::string&) {
                EXPECT_TRUE(S_ISLNK(LStat(t.Path("link.bin")).st_mode)) << "the link was replaced";
                EXPECT_EQ(QFile::symLinkTarget(QString::fromStdString(t.Path("link.bin"))).toStdString(),
                          t.Path("store/image.bin"));
                EXPECT_TRUE(ReadFile(t.Path("store/image.bin")) == t.ExpectedImage());
                EXPECT_EQ(LStat(t.Path("store/image.bin")).st_mode & 07777, 0640u);
                EXPECT_EQ(t.AllEntries(), (QStringList{"fw.hex", "link.bin", "store"}));
                EXPECT_EQ(t.AllEntries("store"), QStringList{"image.bin"}) << "a temporary file left behind";
            }},
        TDumpTargetCase{
            "DanglingLinkIsRefused",
            [](TCliTest& t) -> std::optional<std::string> {
                EXPECT_EQ(::symlink("missing.bin", t.Path("link.bin").c_str()), 0);
                return t.Path("link.bin");
            },
            2, "refusing to write the image through a dangling symbolic link",
            [](TCliTest& t, const std::string&) {
                EXPECT_TRUE(S_ISLNK(LStat(t.Path("link.bin")).st_mode));
                EXPECT_EQ(t.AllEntries(), (QStringList{"fw.hex", "link.bin"}));
            }},
        TDumpTargetCase{
            "DirectoryIsRefused",
            [](TCliTest& t) -> std::optional<std::string> {
                EXPECT_TRUE(QDir(t.Dir_.path()).mkdir("out"));
                return t.Path("out");
            },
            2, "refusing to write the image to a directory",
            [](TCliTest& t, const std::string&) {
                EXPECT_TRUE(S_ISDIR(LStat(t.Path("out")).st_mode));
                EXPECT_EQ(t.AllEntries("out"), QStringList{});
                EXPECT_EQ(t.AllEntries(), (QStringList{"fw.hex", "out"}));
            }},
        TDumpTargetCase{
            "SocketIsRefused",
            [](TCliTest& t) -> std::optional<std::string> {
                const std::string path = t.Path("out.sock");
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
                const int fd = t.Keep(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
                return path;
            },
            2, "refusing to write the image to a socket",
            [](TCliTest& t, const std::string&) { EXPECT_TRUE(S_ISSOCK(LStat(t.Path("out.sock")).st_mode)); }},
        TDumpTargetCase{
            "TerminalIsRefused",
            [](TCliTest& t) -> std::optional<std::string> {
                int master = -1;
                return t.OpenTerminal(master);
            },
            2, "refusing to write the image to a terminal",
            [](TCliTest& t, const std::string&) { EXPECT_EQ(t.AllEntries(), QStringList{"fw.hex"}); }},
        TDumpTargetCase{
            "CharacterDeviceIsRefused",
            [](TCliTest& t) { return MakeNode(t, "zero", S_IFCHR, 1, 5); },
            2, "refusing to write the image to a character device other than /dev/null or /dev/full",
            [](TCliTest& t, const std::string&) {
                ExpectNode(t, "zero", S_IFCHR, 1, 5);
                EXPECT_EQ(t.AllEntries(), (QStringList{"fw.hex", "zero"}));
            }},
        TDumpTargetCase{
            "BlockDeviceIsRefused",
            [](TCliTest& t) { return MakeNode(t, "disk", S_IFBLK, 7, 0); },
            2, "refusing to write the image to a block device",
            [](TCliTest& t, const std::string&) { ExpectNode(t, "disk", S_IFBLK, 7, 0); }},
        TDumpTargetCase{
            // The kernel's null device under another name: known by its number.
            "NullDeviceIsWrittenThrough",
            [](TCliTest& t) { return MakeNode(t, "sink", S_IFCHR, 1, 3); },
            0, "",
            [](TCliTest& t, const std::string&) {
                ExpectNode(t, "sink", S_IFCHR, 1, 3);
                EXPECT_EQ(t.AllEntries(), (QStringList{"fw.hex", "sink"}));
            }},
        TDumpTargetCase{
            // The kernel's full device: a write error, with the system's words.
            // Where nodes can be made (as root), a node of its own: a tool
            // that replaced its output would replace the system's /dev/full.
            // Elsewhere the system's, which only root could replace.
            "WriteErrorOfTheFullDevice",
            [](TCliTest& t) -> std::optional<std::string> {
                return MakeNode(t, "full", S_IFCHR, 1, 7).value_or("/dev/full");
            },
            2, "No space left on device",
            [](TCliTest& t, const std::string&) {
                const std::string path = QFileInfo::exists(QString::fromStdString(t.Path("full"))) ? t.Path("full")
                                                                                                   : "/dev/full";
                const struct stat st = LStat(path);
                EXPECT_TRUE(S_ISCHR(st.st_mode)) << path << " was replaced";
                EXPECT_EQ(st.st_rdev, makedev(1, 7));
            }}),
    [](const auto& info) { return std::string(info.param.Name); });

// '-', /dev/stdout and /dev/fd/N: the descriptor as it is, whatever the
// shell opened there; a terminal there is refused.
struct TDumpDescriptorCase {
    const char* Name;
    const char* Arg;
    enum TOn { Pipe, FileOnFd5, Terminal } On;
    int ExitCode;
    std::string Err;
};

void PrintTo(const TDumpDescriptorCase& c, std::ostream* os)
{
    *os << c.Name;
}

class CliDumpDescriptor : public TCliTest, public ::testing::WithParamInterface<TDumpDescriptorCase> {};

TEST_P(CliDumpDescriptor, WritesToTheDescriptorAsItIs)
{
    const auto& c = GetParam();
    TChildProcess::TSetup setup;
    int master = -1;
    const std::string onFd5 = Path("fd5.bin");
    if (c.On == TDumpDescriptorCase::FileOnFd5) {
        // Written at the descriptor's offset, not truncated: what the shell put there stays.
        const int fd = Keep(::open(onFd5.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_EQ(::write(fd, "HEAD", 4), 4);
        setup.Handed.push_back({fd, 5});
    } else if (c.On == TDumpDescriptorCase::Terminal) {
        const int slave = Keep(::open(OpenTerminal(master).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        setup.Handed.push_back({slave, STDOUT_FILENO});
    }
    TChildProcess child({Flash(), "--dump-image", c.Arg, HexPath()}, setup);
    ASSERT_TRUE(child.WaitForEnd(kRunLimit));
    EXPECT_EQ(child.ExitCode(), c.ExitCode) << child.Err();
    EXPECT_EQ(child.Err(), RangeWarning() + c.Err);

    switch (c.On) {
    case TDumpDescriptorCase::Pipe:
        EXPECT_TRUE(child.Out() == ExpectedImage()) << child.Out().size() << " bytes";
        break;
    case TDumpDescriptorCase::FileOnFd5:
        EXPECT_TRUE(ReadFile(onFd5) == "HEAD" + ExpectedImage());
        break;
    case TDumpDescriptorCase::Terminal: {
        char buffer[256];
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        EXPECT_LE(::read(master, buffer, sizeof buffer), 0) << "bytes reached the terminal";
        break;
    }
    }
    EXPECT_EQ(DirEntries(), c.On == TDumpDescriptorCase::FileOnFd5 ? QStringList({"fd5.bin", "fw.hex"})
                                                                   : QStringList{"fw.hex"});
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, CliDumpDescriptor,
    ::testing::Values(
        TDumpDescriptorCase{"DashOnAPipe", "-", TDumpDescriptorCase::Pipe, 0, ""},
        TDumpDescriptorCase{"DevStdoutOnAPipe", "/dev/stdout", TDumpDescriptorCase::Pipe, 0, ""},
        TDumpDescriptorCase{"DevFd5OnAFile", "/dev/fd/5", TDumpDescriptorCase::FileOnFd5, 0, ""},
        TDumpDescriptorCase{"DashOnATerminal", "-", TDumpDescriptorCase::Terminal, 2,
                            "vessaro-flash: standard output: refusing to write the image to a terminal\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A file without an end-of-file record loads, with a warning that it may have
// been cut short; the image is the same, and so is the exit status.
TEST_F(TCliTest, DumpImageWarnsOfAFileWithoutEndOfFileRecord)
{
    const std::string eof = vessaro_test::HexEndOfFileRecord() + "\r\n";
    ASSERT_TRUE(Fixture_.Text.ends_with(eof));
    const std::string cut = Path("cut.hex");
    QFile file(QString::fromStdString(cut));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Fixture_.Text.data(), static_cast<qint64>(Fixture_.Text.size() - eof.size()));
    file.close();

    const TRun run = RunFlash({"--dump-image", Path("cut.bin"), cut});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err,
              "vessaro-flash: " + cut + " has no end-of-file record; it may have been cut short\n" + RangeWarning(cut));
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

    // Stderr: the warning about the fixture's data outside the range sent,
    // then the verdict, from the outcome record, in the words of each end.
    const auto lines = SplitLines(run.Out);
    auto complete = CompleteUploadLines(Fixture_.Checksum);
    const std::string verdict = RangeWarning() + "vessaro-flash: sim1: ";
    const std::string checksum = Hex2(Fixture_.Checksum);
    switch (c.End) {
    case TUploadCase::Confirmed:
        EXPECT_EQ(lines, complete);
        EXPECT_EQ(Timeless(run.Err), RangeWarning() + Confirmed("sim1", Fixture_.Checksum));
        break;
    case TUploadCase::FailedAt:
        EXPECT_EQ(lines, LinesUpToFailedSector(c.Sector));
        EXPECT_EQ(run.Err, verdict + "no acknowledgement before sector " + std::to_string(c.Sector) +
                               ": the device holds an incomplete firmware; run the upload again\n");
        break;
    case TUploadCase::ChecksumRejected:
        complete.back() = kChecksumFailed;
        EXPECT_EQ(lines, complete);
        EXPECT_EQ(run.Err, verdict + "the device did not confirm checksum " + checksum + ": run the upload again\n");
        break;
    case TUploadCase::LineLost:
        // The lines so far are those of a good upload; the loss is said on
        // stderr, not in a log line, with the sector whose acknowledgement
        // was awaited.
        ASSERT_GE(lines.size(), 2u);
        ASSERT_LE(lines.size(), static_cast<std::size_t>(2 + c.Sector - 4 + 1));
        EXPECT_TRUE(std::equal(lines.begin(), lines.end(), complete.begin()));
        ASSERT_EQ(run.Err.rfind(verdict, 0), 0u) << run.Err;
        EXPECT_TRUE(Matches(run.Err.substr(verdict.size()),
                            R"(Serial port lost: the device has gone away( \((read|write) failed\))?, at sector )" +
                                std::to_string(c.Sector + 1) + ": the device holds an incomplete firmware\n"))
            << run.Err;
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CliUpload,
    ::testing::Values(TUploadCase{"ok", 0, TUploadCase::Confirmed},
                      TUploadCase{"k-ack+noise,lower-reply", 0, TUploadCase::Confirmed},
                      TUploadCase{"reply=OOK", 0, TUploadCase::Confirmed},
                      TUploadCase{"reply=\\x00\\x2COK", 0, TUploadCase::Confirmed},
                      TUploadCase{"late=130+noise=K\\x00", 0, TUploadCase::Confirmed},
                      TUploadCase{"double-ack", 0, TUploadCase::Confirmed},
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

// --quiet: no log and no word of a device that confirmed its firmware; what
// a user must hear of still comes (the file's warning, a device that failed).
TEST_F(TCliTest, QuietKeepsOnlyWarningsAndFailures)
{
    const TRun ok = RunFlash({"--quiet", "--simulate", HexPath()});
    EXPECT_EQ(ok.ExitCode, 0);
    EXPECT_EQ(ok.Out, "");
    EXPECT_EQ(ok.Err, RangeWarning());

    const TRun failed = RunFlash({"-q", "--simulate=stop-at=5", "--simulate", HexPath()});
    EXPECT_EQ(failed.ExitCode, 1);
    EXPECT_EQ(failed.Out, "");
    EXPECT_EQ(failed.Err, RangeWarning() +
                              "vessaro-flash: sim1: no acknowledgement before sector 5: the device holds an "
                              "incomplete firmware; run the upload again\n");
}

// ---------------------------------------------------------------- ports

// A port is checked before anything opens it, and every refusal names it as
// the user gave it, then says what to do: the ports there are, or who holds it.
struct TPortRefusalCase {
    const char* Name;
    std::function<std::string(TCliTest&)> Port;   // the --port argument
    std::string Message;                          // after "vessaro-flash: PORT: "
};

void PrintTo(const TPortRefusalCase& c, std::ostream* os)
{
    *os << c.Name;
}

class CliPortRefusal : public TCliTest, public ::testing::WithParamInterface<TPortRefusalCase> {};

TEST_P(CliPortRefusal, NamesThePortAndTheSerialPortsThereAre)
{
    const auto& c = GetParam();
    const std::string port = c.Port(*this);
    const TRun run = RunFlash({"--port", port, HexPath()});
    EXPECT_EQ(run.ExitCode, 2);
    // The port is checked before contact begins.
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, RangeWarning() + "vessaro-flash: " + port + ": " + c.Message + "\n" + PortListHint());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, CliPortRefusal,
    ::testing::Values(
        TPortRefusalCase{"Missing", [](TCliTest& t) { return t.Path("ttyUSB7"); },
                         "no such port"},
        TPortRefusalCase{"DanglingLink",
                         [](TCliTest& t) {
                             EXPECT_EQ(::symlink("/dev/pts/99999", t.Path("dev").c_str()), 0);
                             return t.Path("dev");
                         },
                         "no such port"},
        // The HEX file given as the port: its bytes stay as they are.
        TPortRefusalCase{"RegularFile", [](TCliTest& t) { return t.HexPath(); },
                         "not a serial port (a regular file)"},
        TPortRefusalCase{"Directory", [](TCliTest& t) { return t.Dir_.path().toStdString(); },
                         "not a serial port (a directory)"},
        TPortRefusalCase{"NullDevice", [](TCliTest&) { return std::string("/dev/null"); },
                         "not a serial port (a device that is no terminal)"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The commonest case of a port already open: another vessaro-flash uploads
// over it. Its claim names it, and the one that holds the port goes on.
TEST_F(TCliTest, PortHeldByAnotherFlasherNamesIt)
{
    int master = -1;
    const std::string port = OpenTerminal(master);
    TChildProcess first({Flash(), "--port", port, HexPath()});
    // It holds the port from the moment its first request reaches the line.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    while (line.find("US") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buffer[256];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0)
            line.append(buffer, static_cast<std::size_t>(n));
        else
            first.WaitForEnd(std::chrono::milliseconds(20));
    }
    ASSERT_NE(line.find("US"), std::string::npos) << first.Err();

    const TRun second = RunFlash({"--port", port, HexPath()});
    EXPECT_EQ(second.ExitCode, 2);
    EXPECT_EQ(second.Out, "");
    EXPECT_EQ(second.Err, RangeWarning() + "vessaro-flash: " + port + ": in use by vessaro-flash (pid " +
                              std::to_string(first.Pid()) + ")\n");

    ASSERT_EQ(::kill(first.Pid(), SIGINT), 0);
    ASSERT_TRUE(first.WaitForEnd(kStopLimit));
    EXPECT_EQ(first.Signal(), SIGINT);
    EXPECT_EQ(first.Err(), RangeWarning() + "vessaro-flash: " + port +
                               ": cancelled before the transfer: the device is unchanged\n");
}

TEST_F(TCliTest, MissingFileTouchesNoPort)
{
    const std::string missing = Path("missing.hex");
    const TRun run = RunFlash({"--port", Path("no-such-port"), missing});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "vessaro-flash: " + missing + ": No such file or directory\n");
}

// ---------------------------------------------------------------- stale input

// A device that acknowledges every sector twice and echoes nothing: the
// second "K" before the last sector must not pass for the echo of a checksum
// that happens to be 75, the letter "K".
TEST_F(TCliTest, SurplusAcknowledgementIsNoEcho)
{
    const THexFixture fixture = MakeHexFixtureWithChecksum('K');
    QFile file(QString::fromStdString(Path("k.hex")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(fixture.Text.data(), static_cast<qint64>(fixture.Text.size()));
    file.close();

    const TRun run = RunFlash({"--simulate=double-ack,no-echo", Path("k.hex")});

    EXPECT_EQ(run.ExitCode, 1);
    auto expected = CompleteUploadLines('K');
    expected.back() = kChecksumFailed;
    EXPECT_EQ(SplitLines(run.Out), expected);
    EXPECT_EQ(run.Err, RangeWarning(Path("k.hex")) +
                           "vessaro-flash: sim1: the device did not confirm checksum 0x4B: run the upload again\n");
}

// ---------------------------------------------------------------- several devices

// Stderr of several devices: the file's warning first (checked here), then a
// verdict a device as each upload ends, in an order that varies: sorted.
std::vector<std::string> VerdictsAfter(const std::string& warning, const std::string& err)
{
    EXPECT_EQ(err.rfind(warning, 0), 0u) << err;
    auto lines = SplitLines(Timeless(err.substr(std::min(err.size(), warning.size()))));
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(TCliTest, SeveralDevicesRunIndependently)
{
    const TRun run =
        RunFlash({"--simulate", "--simulate=stop-at=100", "--port", Path("gone"), "--simulate=k-ack", HexPath()});
    ASSERT_FALSE(run.Crashed);
    EXPECT_EQ(run.ExitCode, 2) << "a port error outranks a device's failure";
    // The port as the user gave it; a port error's hint right after it.
    const std::string badId = "vessaro-flash: " + Path("gone") + ": no such port\n";
    EXPECT_NE(run.Err.find(badId + PortListHint()), std::string::npos) << run.Err;
    std::vector<std::string> verdicts = {
        SplitLines(badId).front(),
        SplitLines(PortListHint()).front(),
        SplitLines(Confirmed("sim1", Fixture_.Checksum)).front(),
        "vessaro-flash: sim2: no acknowledgement before sector 100: the device holds an incomplete firmware; run "
        "the upload again",
        SplitLines(Confirmed("sim3", Fixture_.Checksum)).front(),
    };
    std::sort(verdicts.begin(), verdicts.end());
    EXPECT_EQ(VerdictsAfter(RangeWarning(), run.Err), verdicts);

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
    EXPECT_EQ(byDevice.size(), 3u);
    EXPECT_EQ(byDevice["sim1"], CompleteUploadLines(Fixture_.Checksum));
    EXPECT_EQ(byDevice["sim2"], LinesUpToFailedSector(100));
    EXPECT_EQ(byDevice["sim3"], CompleteUploadLines(Fixture_.Checksum));
    EXPECT_EQ(byDevice.count("gone"), 0u) << "a port that does not open logs no contact line";

    ASSERT_EQ(summary.size(), 5u) << run.Out;
    EXPECT_TRUE(IsRow(summary[0], {"PORT", "OUTCOME", "TIME"})) << summary[0];
    EXPECT_TRUE(IsRow(summary[1], {"sim1", "confirmed", "*", "s"})) << summary[1];
    EXPECT_TRUE(IsRow(summary[2], {"sim2", "no acknowledgement before sector 100", "*", "s"})) << summary[2];
    EXPECT_TRUE(IsRow(summary[3], {"gone", "port error: no such port", "*", "s"}))
        << summary[3];
    EXPECT_TRUE(IsRow(summary[4], {"sim3", "confirmed", "*", "s"})) << summary[4];
}

// The summary's words for the other ends of an upload; the log lines stay
// the device's German ones.
TEST_F(TCliTest, SummaryNamesTheOutcomeOfEachDevice)
{
    const TRun run = RunFlash({"--simulate=wrong-echo", "--simulate=close-at=50", "--simulate", HexPath()});
    EXPECT_EQ(run.ExitCode, 2) << "a lost port is an error";
    EXPECT_NE(run.Out.find("sim1: " + kChecksumFailed + "\n"), std::string::npos);
    const auto verdicts = VerdictsAfter(RangeWarning(), run.Err);
    ASSERT_EQ(verdicts.size(), 3u) << run.Err;
    EXPECT_EQ(verdicts[0], "vessaro-flash: sim1: the device did not confirm checksum " + Hex2(Fixture_.Checksum) +
                               ": run the upload again");
    EXPECT_EQ(verdicts[1].rfind("vessaro-flash: sim2: Serial port lost: the device has gone away", 0), 0u)
        << verdicts[1];
    EXPECT_TRUE(verdicts[1].ends_with(", at sector 51: the device holds an incomplete firmware")) << verdicts[1];
    EXPECT_EQ(verdicts[2] + "\n", Confirmed("sim3", Fixture_.Checksum));

    const auto lines = SplitLines(run.Out);
    const auto blank = std::find(lines.begin(), lines.end(), "");
    ASSERT_EQ(lines.end() - blank, 5) << run.Out;
    EXPECT_TRUE(IsRow(blank[1], {"PORT", "OUTCOME", "TIME"})) << blank[1];
    EXPECT_TRUE(IsRow(blank[2], {"sim1", "checksum not confirmed", "*", "s"})) << blank[2];
    EXPECT_TRUE(IsRow(blank[3], {"sim2", "port lost", "*", "s"})) << blank[3];
    EXPECT_TRUE(IsRow(blank[4], {"sim3", "confirmed", "*", "s"})) << blank[4];
}

TEST_F(TCliTest, SeveralDevicesOneFailingExitsOne)
{
    const TRun run = RunFlash({"--simulate=2", "--simulate=wrong-echo", HexPath()});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(VerdictsAfter(RangeWarning(), run.Err),
              (std::vector<std::string>{
                  SplitLines(Confirmed("sim1", Fixture_.Checksum)).front(),
                  SplitLines(Confirmed("sim2", Fixture_.Checksum)).front(),
                  "vessaro-flash: sim3: the device did not confirm checksum " + Hex2(Fixture_.Checksum) +
                      ": run the upload again",
              }));
    EXPECT_NE(run.Out.find("sim1: " + kChecksumOk + "\n"), std::string::npos);
    EXPECT_NE(run.Out.find("sim2: " + kChecksumOk + "\n"), std::string::npos);
    EXPECT_NE(run.Out.find("sim3: " + kChecksumFailed + "\n"), std::string::npos);

    const TRun allGood = RunFlash({"--simulate=3", "--quiet", HexPath()});
    EXPECT_EQ(allGood.ExitCode, 0);
    EXPECT_EQ(allGood.Out, "");
}

// ---------------------------------------------------------------- signals

// While the file loads nothing needs cleaning up: a signal ends the tool at
// once, even in an open() or read() of a FIFO that nobody writes to, and the
// same for a FIFO given to --dump-image that nobody reads.
struct TEarlySignalCase {
    const char* Name;
    int Signal;
    enum TWhere { OpeningTheHexFile, ReadingTheHexFile, OpeningTheImageOutput } Where;
};

void PrintTo(const TEarlySignalCase& c, std::ostream* os)
{
    *os << c.Name;
}

class CliEarlySignal : public TCliTest, public ::testing::WithParamInterface<TEarlySignalCase> {};

TEST_P(CliEarlySignal, EndsAtOnceKilledByIt)
{
    const auto& c = GetParam();
    const std::string fifo = Path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args = {Flash(), "--simulate", fifo};
    if (c.Where == TEarlySignalCase::OpeningTheImageOutput)
        args = {Flash(), "--dump-image", fifo, HexPath()};
    TChildProcess child(args);

    // The kernel's name for the wait of an open() of a FIFO without a partner.
    ASSERT_TRUE(child.WaitForKernelWait("wait_for_partner", kStartLimit)) << child.Err();
    if (c.Where == TEarlySignalCase::ReadingTheHexFile) {
        // A writer that has sent the start of a record and then nothing more.
        const int writer = Keep(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, ":1000", 5), 5);
        ASSERT_TRUE(child.WaitForSleepIn(SYS_read, kStartLimit)) << child.Err();
    }

    ASSERT_EQ(::kill(child.Pid(), c.Signal), 0);
    ASSERT_TRUE(child.WaitForEnd(kStopLimit)) << "the signal did not end the tool";
    EXPECT_EQ(child.Signal(), c.Signal) << "status " << child.Status();
    EXPECT_EQ(child.Out(), "");
    // The image output is opened once the file has loaded, and said what it holds.
    EXPECT_EQ(child.Err(), c.Where == TEarlySignalCase::OpeningTheImageOutput ? RangeWarning() : "");
    EXPECT_EQ(AllEntries(), (QStringList{"fw.hex", "pipe"})) << "a temporary file left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CliEarlySignal,
    ::testing::Values(TEarlySignalCase{"SigIntOpeningTheHexFile", SIGINT, TEarlySignalCase::OpeningTheHexFile},
                      TEarlySignalCase{"SigTermReadingTheHexFile", SIGTERM, TEarlySignalCase::ReadingTheHexFile},
                      TEarlySignalCase{"SigHupOpeningTheImageOutput", SIGHUP,
                                       TEarlySignalCase::OpeningTheImageOutput}),
    [](const auto& info) { return std::string(info.param.Name); });

// During an upload a signal cancels it: nothing more is sent, the ports
// close, and only then does the signal end the tool, with its default action.
struct TSignalCase {
    const char* Name;
    int Signal;
    const char* Simulate;
    const char* Started;   // the stdout text after which the signal is sent
    int Devices = 1;
};

void PrintTo(const TSignalCase& c, std::ostream* os)
{
    *os << c.Name;
}

class CliSignal : public TCliTest, public ::testing::WithParamInterface<TSignalCase> {};

TEST_P(CliSignal, CancelsThenEndsKilledByIt)
{
    const auto& c = GetParam();
    // A paced upload takes over a minute; the signal comes in its middle.
    TChildProcess child({Flash(), c.Simulate, HexPath()});
    ASSERT_TRUE(child.WaitForOutput(c.Started, kStartLimit)) << child.Out() << child.Err();

    ASSERT_EQ(::kill(child.Pid(), c.Signal), 0);
    // Bounds only that the stop does not wait for the upload: it has a minute to go.
    ASSERT_TRUE(child.WaitForEnd(kStopLimit)) << "the upload went on";
    EXPECT_EQ(child.Signal(), c.Signal) << "status " << child.Status();
    EXPECT_EQ(child.Out().find("fsumme"), std::string::npos) << "the upload went on";
    // Written after each job ended and before the signal took effect: the
    // cancel ran to its end instead of the process dying on the spot. Each
    // device's verdict says where its upload stopped: before the sector
    // whose acknowledgement was awaited, or in the one being sent after the
    // last acknowledged.
    const auto verdicts = VerdictsAfter(RangeWarning(), child.Err());
    ASSERT_EQ(verdicts.size(), static_cast<std::size_t>(c.Devices)) << child.Err();
    for (int device = 1; device <= c.Devices; ++device) {
        const std::string name = "sim" + std::to_string(device);
        const std::string& verdict = verdicts[static_cast<std::size_t>(device - 1)];
        if (c.Started == std::string("Verbindungsaufnahme")) {
            EXPECT_EQ(verdict, "vessaro-flash: " + name + ": cancelled before the transfer: the device is unchanged");
            continue;
        }
        std::string sector;
        ASSERT_TRUE(Matches(verdict,
                            "vessaro-flash: " + name +
                                ": cancelled at sector ([0-9]+): the device holds an incomplete firmware",
                            &sector))
            << verdict;
        const std::string prefix = c.Devices > 1 ? name + ": " : "";
        int lastOk = 0;
        for (const auto& line : SplitLines(child.Out()))
            if (line.ends_with(" OK"))
                std::sscanf(line.c_str(), (prefix + "Sektor %d OK").c_str(), &lastOk);
        const int stopped = std::stoi(sector);
        EXPECT_TRUE(stopped == lastOk || stopped == lastOk + 1) << verdict << " after Sektor " << lastOk << " OK";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignal,
                         ::testing::Values(TSignalCase{"SigInt", SIGINT, "--simulate=baud=9600", "Sektor 007 OK"},
                                           TSignalCase{"SigTerm", SIGTERM, "--simulate=baud=9600", "Sektor 007 OK"},
                                           TSignalCase{"SigHup", SIGHUP, "--simulate=baud=9600", "Sektor 007 OK"},
                                           TSignalCase{"SigIntSeveral", SIGINT, "--simulate=2,baud=9600",
                                                       "sim2: Sektor 007 OK", 2},
                                           TSignalCase{"SigIntDuringHandshake", SIGINT, "--simulate=silent",
                                                       "Verbindungsaufnahme"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Started with SIGHUP ignored (nohup): a closed terminal does not stop the upload.
TEST_F(TCliTest, IgnoredSignalStaysIgnored)
{
    TChildProcess::TSetup setup;
    setup.Ignored = {SIGHUP};
    TChildProcess child({Flash(), "--simulate=baud=230400", HexPath()}, setup);
    ASSERT_TRUE(child.WaitForOutput("Sektor 007 OK", kStartLimit)) << child.Out() << child.Err();
    ASSERT_EQ(::kill(child.Pid(), SIGHUP), 0);
    ASSERT_TRUE(child.WaitForEnd(kRunLimit));
    EXPECT_EQ(child.ExitCode(), 0) << "status " << child.Status() << ": " << child.Err();
    EXPECT_EQ(SplitLines(child.Out()), CompleteUploadLines(Fixture_.Checksum));
    EXPECT_EQ(Timeless(child.Err()), RangeWarning() + Confirmed("sim1", Fixture_.Checksum));
}

// Output into a pipe that nobody reads any more ends the tool, as it would
// end cat: nothing may have set SIGPIPE to be ignored.
TEST_F(TCliTest, ClosedPipeOnStdoutEndsByPipeSignal)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    Keep(ends[1]);
    TChildProcess::TSetup setup;
    setup.Handed = {{ends[1], STDOUT_FILENO}};
    TChildProcess child({Flash(), "--simulate", HexPath()}, setup);
    ASSERT_TRUE(child.WaitForEnd(kRunLimit));
    EXPECT_EQ(child.Signal(), SIGPIPE) << "status " << child.Status() << ": " << child.Err();
}

// ---------------------------------------------------------------- standard descriptors

// Started with standard descriptors closed, the tool must not hand their
// numbers to the simulated device's pty: the log lines would go down the
// line, and the "K" in them would acknowledge sectors the device refused.
struct TClosedDescriptorsCase {
    const char* Name;
    std::vector<int> Closed;
    const char* Simulate;
    int ExitCode;
    std::string Verdict;   // stderr, as Timeless shows it
};

void PrintTo(const TClosedDescriptorsCase& c, std::ostream* os)
{
    *os << c.Name;
}

class CliClosedDescriptors : public TCliTest, public ::testing::WithParamInterface<TClosedDescriptorsCase> {
protected:
    // An image whose checksum is 10, the line feed: each log line that
    // reaches the device ends in the very byte the tool awaits as the echo,
    // so a stray log confirms the checksum for certain. One byte 0x89 at
    // 0x200, 0xFF elsewhere: 128 + 0x89 - 0xFF = 10 (mod 256).
    std::string WriteChecksum10File()
    {
        const std::string path = Path("checksum10.hex");
        QFile file(QString::fromStdString(path));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(vessaro_test::HexText({{0x200, 0x89}})));
        return path;
    }
};

TEST_P(CliClosedDescriptors, ReportTheDevicesOutcome)
{
    const auto& c = GetParam();
    TChildProcess::TSetup setup;
    setup.Closed = c.Closed;
    TChildProcess child({Flash(), c.Simulate, WriteChecksum10File()}, setup);
    ASSERT_TRUE(child.WaitForEnd(kRunLimit));
    EXPECT_EQ(child.ExitCode(), c.ExitCode) << "status " << child.Status() << ": " << child.Err();
    EXPECT_EQ(Timeless(child.Err()), c.Verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliClosedDescriptors,
    ::testing::Values(TClosedDescriptorsCase{"StdoutDeviceStopsAt100", {STDOUT_FILENO}, "--simulate=stop-at=100", 1,
                                             "vessaro-flash: sim1: no acknowledgement before sector 100: the device "
                                             "holds an incomplete firmware; run the upload again\n"},
                      TClosedDescriptorsCase{"StdoutHealthyDevice", {STDOUT_FILENO}, "--simulate", 0,
                                             Confirmed("sim1", 10)}),
    [](const auto& info) { return std::string(info.param.Name); });

// What the closed descriptors are while the upload runs: /dev/null, each
// of them, and the ports and ptys on numbers above 2.
TEST_F(TCliTest, ClosedDescriptorsAreOpenedOnDevNull)
{
    TChildProcess::TSetup setup;
    setup.Closed = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    TChildProcess child({Flash(), "--simulate=baud=9600", HexPath()}, setup);

    const std::string proc = "/proc/" + std::to_string(child.Pid());
    const std::string fds = proc + "/fd/";
    auto target = [&](const std::string& name) { return QFile::symLinkTarget(QString::fromStdString(fds + name)); };
    // The upload runs once the job's thread exists (the simulated device
    // lives in its link, on that thread).
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    bool running = false;
    while (!running && std::chrono::steady_clock::now() < deadline) {
        running = QDir(QString::fromStdString(proc + "/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() >= 2;
        if (!running)
            child.WaitForEnd(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(running);
    child.WaitForEnd(std::chrono::milliseconds(200));
    // The simulated device needs no pseudo-terminal: none is open.
    for (const QString& name : QDir(QString::fromStdString(fds)).entryList(QDir::System | QDir::NoDotAndDotDot))
        EXPECT_NE(target(name.toStdString()), "/dev/ptmx") << "descriptor " << name.toStdString();
    for (const char* fd : {"0", "1", "2"})
        EXPECT_EQ(target(fd).toStdString(), "/dev/null") << "descriptor " << fd;

    ASSERT_EQ(::kill(child.Pid(), SIGTERM), 0);
    ASSERT_TRUE(child.WaitForEnd(kStopLimit));
    EXPECT_EQ(child.Signal(), SIGTERM);
}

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
    std::string quietTerminal = quiet.Err;
    std::erase(quietTerminal, '\r');
    EXPECT_EQ(quietTerminal, RangeWarning()) << "a bar or a confirmation with --quiet";
    ::close(master);
}

// Where the log goes while the bar is drawn: a pty stands in for the user's
// terminal on stderr, and stdout is a pipe, that same terminal or another one.
struct TTerminalLogCase {
    const char* Name;
    enum TStdout { Pipe, SameTerminal, OtherTerminal } Stdout;
    std::vector<std::string> Args;   // before the file
    bool SectorLinesShown;           // the "Sektor NNN OK" lines reach stdout
    std::vector<std::string> Shown;  // other log lines that must reach stdout
};

void PrintTo(const TTerminalLogCase& c, std::ostream* os)
{
    *os << c.Name;
}

class CliTerminalLog : public TCliTest, public ::testing::WithParamInterface<TTerminalLogCase> {
protected:
    // A terminal's slave side for the child, in raw mode (bytes as written, no
    // CR added), kept open by the test; its master in `master`, non-blocking.
    int RawTerminal(int& master)
    {
        const int slave = Keep(::open(OpenTerminal(master).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios raw{};
        EXPECT_EQ(::tcgetattr(slave, &raw), 0);
        ::cfmakeraw(&raw);
        EXPECT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        return slave;
    }
    static void Drain(int master, std::string& into)
    {
        char buffer[4096];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
            into.append(buffer, static_cast<std::size_t>(n));
    }
};

TEST_P(CliTerminalLog, SectorLinesFoldIntoTheBarOnlyOnItsOwnTerminal)
{
    const auto& c = GetParam();
    int errMaster = -1;
    int outMaster = -1;
    TChildProcess::TSetup setup;
    setup.Handed.push_back({RawTerminal(errMaster), STDERR_FILENO});
    if (c.Stdout == TTerminalLogCase::SameTerminal)
        setup.Handed.push_back({setup.Handed.front().first, STDOUT_FILENO});
    else if (c.Stdout == TTerminalLogCase::OtherTerminal)
        setup.Handed.push_back({RawTerminal(outMaster), STDOUT_FILENO});
    std::vector<std::string> args = {Flash()};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    args.push_back(HexPath());

    TChildProcess child(args, setup);
    std::string terminal;
    std::string other;
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    while (!child.WaitForEnd(std::chrono::milliseconds(20)) && std::chrono::steady_clock::now() < deadline) {
        Drain(errMaster, terminal);
        if (outMaster >= 0)
            Drain(outMaster, other);
    }
    Drain(errMaster, terminal);
    if (outMaster >= 0)
        Drain(outMaster, other);
    ASSERT_FALSE(child.ExitCode() < 0) << "status " << child.Status();

    const std::string& out = c.Stdout == TTerminalLogCase::Pipe           ? child.Out()
                             : c.Stdout == TTerminalLogCase::SameTerminal ? terminal
                                                                          : other;
    const QRegularExpression sectorOk(QStringLiteral("Sektor [0-9]{3} OK\n"));
    int count = 0;
    for (auto it = sectorOk.globalMatch(QString::fromStdString(out)); it.hasNext(); it.next())
        ++count;
    const bool failed = std::find(c.Args.begin(), c.Args.end(), "--simulate=stop-at=100") != c.Args.end();
    EXPECT_EQ(count, c.SectorLinesShown ? (failed ? 95 : 488) : 0) << out;
    for (const auto& line : c.Shown)
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << " missing in: " << out;
    // The bar was drawn on stderr's terminal, and the verdict written there.
    EXPECT_NE(terminal.find("\r\033[K"), std::string::npos);
    EXPECT_NE(terminal.find("vessaro-flash: sim1: "), std::string::npos) << terminal;
}

const std::vector<std::string> kConfirmedLines = {"Verbindungsaufnahme", "Verbindung mit Vessaro",
                                                  std::to_string(MakeHexFixture().Checksum), kChecksumOk};

INSTANTIATE_TEST_SUITE_P(
    Terminals, CliTerminalLog,
    ::testing::Values(
        TTerminalLogCase{"StdoutOnAPipe", TTerminalLogCase::Pipe, {"--simulate"}, true, kConfirmedLines},
        TTerminalLogCase{"SameTerminal", TTerminalLogCase::SameTerminal, {"--simulate"}, false, kConfirmedLines},
        TTerminalLogCase{"SameTerminalVerbose", TTerminalLogCase::SameTerminal, {"--verbose", "--simulate"}, true,
                         kConfirmedLines},
        TTerminalLogCase{"SameTerminalFailedSector",
                         TTerminalLogCase::SameTerminal,
                         {"--simulate=stop-at=100"},
                         false,
                         {"Verbindung mit Vessaro", "Sektor 100 FEHLER"}},
        TTerminalLogCase{"SameTerminalFailedSectorVerbose",
                         TTerminalLogCase::SameTerminal,
                         {"-v", "--simulate=stop-at=100"},
                         true,
                         {"Verbindung mit Vessaro", "Sektor 100 FEHLER"}},
        TTerminalLogCase{"AnotherTerminal", TTerminalLogCase::OtherTerminal, {"--simulate"}, true, kConfirmedLines}),
    [](const auto& info) { return std::string(info.param.Name); });

// --list-ports: for scripts, tab-separated rows and nothing else; on a
// terminal, a header and "-" for an empty field; no port at all is said on
// stderr, with status 0 either way. Which of these this machine shows
// depends on its ports: the other form is in the unit tests.
TEST_F(TCliTest, ListPortsForScriptsAndForTheEye)
{
    const TRun piped = RunFlash({"--list-ports"});
    EXPECT_EQ(piped.ExitCode, 0);

    int master = -1;
    TChildProcess::TSetup setup;
    setup.Handed.push_back({Keep(::open(OpenTerminal(master).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)), STDOUT_FILENO});
    TChildProcess onTerminal({Flash(), "--list-ports"}, setup);
    ASSERT_TRUE(onTerminal.WaitForEnd(kRunLimit));
    EXPECT_EQ(onTerminal.ExitCode(), 0);
    std::string table;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
        table.append(buffer, static_cast<std::size_t>(n));
    std::erase(table, '\r');

    if (piped.Out.empty()) {
        EXPECT_EQ(piped.Err, "vessaro-flash: no serial ports found\n");
        EXPECT_EQ(onTerminal.Err(), "vessaro-flash: no serial ports found\n");
        EXPECT_EQ(table, "");
        return;
    }
    EXPECT_EQ(piped.Err, "");
    EXPECT_EQ(onTerminal.Err(), "");
    const auto rows = SplitLines(piped.Out);
    const auto lines = SplitLines(table);
    ASSERT_EQ(lines.size(), rows.size() + 1) << table;
    EXPECT_TRUE(IsRow(lines[0], {"DEVICE", "DESCRIPTION", "BY-ID"})) << lines[0];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QStringList fields = QString::fromStdString(rows[i]).split('\t');
        ASSERT_EQ(fields.size(), 3) << rows[i];
        std::vector<std::string> cells;
        for (const QString& field : fields)
            cells.push_back(field.isEmpty() ? "-" : field.toStdString());
        EXPECT_TRUE(IsRow(lines[i + 1], cells)) << lines[i + 1];
    }
}

// ---------------------------------------------------------------- the range the device takes

// Data outside 0x0200-0xF67F never reaches the device: named in a warning;
// a file with nothing inside is not uploaded at all (it would send erased
// flash, and the device would confirm that), though --dump-image writes it.
TEST_F(TCliTest, FileWithNoDataInTheRangeIsNotUploaded)
{
    // 0x0000-0x01FF, the boot loader's own area, and a byte at 0xFFFF.
    vessaro_test::TImageBytes bytes;
    for (std::uint32_t address = 0; address < 0x200; ++address)
        bytes[address] = static_cast<std::uint8_t>(address);
    bytes[0xFFFF] = 0xAA;
    const std::string text = vessaro_test::HexText(bytes);
    const std::string boot = WriteFile("boot.hex", text);
    const std::string warning = "vessaro-flash: " + boot +
                                ": 513 bytes at 0x0000\u20130x01FF, 0xFFFF are outside the range the device takes "
                                "(0x0200\u20130xF67F) and are not sent\n";
    const std::string refusal =
        "vessaro-flash: " + boot + " holds no data in the range the device takes (0x0200\u20130xF67F)\n";

    // Refused before any port is opened: not even the first log line.
    for (const auto& device : std::vector<std::vector<std::string>>{{"--simulate=2"}, {"--port", Path("ttyUSB7")}}) {
        std::vector<std::string> args = device;
        args.push_back(boot);
        const TRun run = RunFlash(args);
        EXPECT_EQ(run.ExitCode, 2);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, warning + refusal);
    }

    const TRun quiet = RunFlash({"--quiet", "--simulate", boot});
    EXPECT_EQ(quiet.ExitCode, 2);
    EXPECT_EQ(quiet.Err, warning + refusal);

    const TRun dump = RunFlash({"--dump-image", Path("boot.bin"), boot});
    EXPECT_EQ(dump.ExitCode, 0);
    EXPECT_EQ(dump.Err, warning);
    EXPECT_EQ(ReadFile(Path("boot.bin")).substr(0, 3), std::string("\x00\x01\x02", 3));
}

// ---------------------------------------------------------------- the user's terminal

// vessaro-flash started from a terminal (a pty stands in for it) and given
// that very terminal as its port: refused before a single setting is changed,
// so the terminal stays in its cooked mode with echo and Ctrl-C.
struct TTerminalCase {
    const char* Name;
    bool Controlling;             // the pty is the program's controlling terminal
    std::vector<int> OnTerminal;  // its descriptors on the pty; 0 and 1 else on /dev/null, 2 on a pipe
    bool ByDevTty;                // --port /dev/tty instead of the pty's own name
};

void PrintTo(const TTerminalCase& c, std::ostream* os)
{
    *os << c.Name;
}

struct TTerminalRun {
    int ExitCode = -1;      // -1: killed after the time-out
    std::string Terminal;   // what the program wrote to the pty, without CRs
    std::string Err;        // its stderr when that was the pipe
};

class CliOwnTerminal : public TCliTest, public ::testing::WithParamInterface<TTerminalCase> {
protected:
    void SetUp() override
    {
        TCliTest::SetUp();
        Master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(Master_, 0);
        ASSERT_EQ(::grantpt(Master_), 0);
        ASSERT_EQ(::unlockpt(Master_), 0);
        SlavePath_ = ::ptsname(Master_);
        // Held open so that the pty and its settings outlive the program.
        Slave_ = ::open(SlavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(Slave_, 0);
        ::fcntl(Master_, F_SETFL, ::fcntl(Master_, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override
    {
        if (Slave_ >= 0)
            ::close(Slave_);
        if (Master_ >= 0)
            ::close(Master_);
    }

    // Runs vessaro-flash in a session of its own, so that the pty is the only
    // terminal it can have.
    TTerminalRun Run(const TTerminalCase& c, const std::vector<std::string>& args)
    {
        std::vector<std::string> argvText{VESSARO_FLASH_BIN};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argvText)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        bool onTerminal[3] = {};
        for (int fd : c.OnTerminal)
            onTerminal[fd] = true;
        int errPipe[2] = {-1, -1};
        EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
        const char* slave = SlavePath_.c_str();

        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::setsid();
            const int tty = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (tty < 0 || null < 0 || (c.Controlling && ::ioctl(tty, TIOCSCTTY, 0) != 0))
                ::_exit(126);
            const int targets[3] = {onTerminal[0] ? tty : null, onTerminal[1] ? tty : null,
                                    onTerminal[2] ? tty : errPipe[1]};
            for (int fd = 0; fd < 3; ++fd)
                if (::dup2(targets[fd], fd) < 0)
                    ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(errPipe[1]);
        EXPECT_GT(pid, 0);

        TTerminalRun run;
        const auto drain = [&](int fd, std::string& into) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                into.append(buffer, static_cast<std::size_t>(n));
        };
        ::fcntl(errPipe[0], F_SETFL, ::fcntl(errPipe[0], F_GETFL) | O_NONBLOCK);
        QElapsedTimer waited;
        waited.start();
        int status = 0;
        pid_t ended = 0;
        // Bounds only that the program ends: refused, it ends at once; on the
        // terminal it would keep knocking for 55 to 110 s.
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && waited.elapsed() < 20000) {
            drain(Master_, run.Terminal);
            drain(errPipe[0], run.Err);
            ::usleep(20000);
        }
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "vessaro-flash was still running after 20 s";
        } else if (WIFEXITED(status)) {
            run.ExitCode = WEXITSTATUS(status);
        }
        drain(Master_, run.Terminal);
        drain(errPipe[0], run.Err);
        ::close(errPipe[0]);
        std::erase(run.Terminal, '\r');
        return run;
    }

    int Master_ = -1;
    int Slave_ = -1;
    std::string SlavePath_;
};

TEST_P(CliOwnTerminal, IsRefusedAndLeftAsItWas)
{
    const TTerminalCase& c = GetParam();
    termios before{};
    ASSERT_EQ(::tcgetattr(Slave_, &before), 0);
    ASSERT_TRUE((before.c_lflag & ICANON) && (before.c_lflag & ECHO) && (before.c_lflag & ISIG));
    const std::string port = c.ByDevTty ? "/dev/tty" : SlavePath_;

    const TTerminalRun run = Run(c, {"--port", port, HexPath()});

    EXPECT_EQ(run.ExitCode, 2);
    const std::string message =
        "vessaro-flash: " + port + ": the terminal this program runs in, not a serial port\n";
    const std::string& err = std::find(c.OnTerminal.begin(), c.OnTerminal.end(), 2) != c.OnTerminal.end()
                                 ? run.Terminal
                                 : run.Err;
    EXPECT_NE(err.find(message), std::string::npos) << "stderr: " << err;
    EXPECT_EQ(run.Terminal.find("US"), std::string::npos) << "the handshake went to the terminal";

    termios after{};
    ASSERT_EQ(::tcgetattr(Slave_, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliOwnTerminal,
    ::testing::Values(TTerminalCase{"AllOnTheTerminal", true, {0, 1, 2}, false},
                      TTerminalCase{"DevTty", true, {0, 1, 2}, true},
                      TTerminalCase{"ControllingTerminalOnly", true, {}, false},
                      TTerminalCase{"StandardInputOnly", false, {0}, false},
                      TTerminalCase{"StandardErrorOnly", false, {2}, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// A device that is one of the program's standard descriptors without being a
// terminal is no port either.
TEST_F(TCliTest, OwnStandardInputIsNoPort)
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(VESSARO_FLASH_BIN, ToArgs({"--port", "/dev/null", HexPath()}));
    ASSERT_TRUE(process.waitForStarted());
    const TRun run = Finish(process);

    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Err, RangeWarning() + "vessaro-flash: /dev/null: this program's standard input, not a serial port\n" +
                           PortListHint());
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
    EXPECT_EQ(run.Err,
              RangeWarning() + "vessaro-flash: sim1: no contact: the device did not answer 1000 requests\n"
                               "vessaro-flash: check the cable, the device's power and that it is waiting for an update, "
                               "and the port\n");
    EXPECT_GE(seconds, 55.0);
}

} // namespace

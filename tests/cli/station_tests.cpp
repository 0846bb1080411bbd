// The flashing station and the upload report end to end: the real
// vessaro-flash watching a temporary folder, where the test makes
// vessaro-devsim processes appear (and disappear) behind symbolic links, as
// udev does with USB serial adapters in /dev/serial/by-id.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "hex_fixture.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds on waits that must end; generous, they only keep a fault from hanging the run.
constexpr std::chrono::seconds kLimit{60};

constexpr std::string_view kWaiting = "waiting for devices matching";

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t Count(const std::string& text, std::string_view word)
{
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// What one record must say; a field left empty is not looked at.
struct TExpectedRecord {
    std::string Port;
    std::optional<std::string> PortId;
    std::string Outcome;
    std::optional<int> Sector;
    qint64 BytesSent = 0;
};

class TStationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Fixture_ = MakeHexFixture();
        HexPath_ = (Dir_.Path() / "fw.hex").string();
        std::ofstream(HexPath_, std::ios::binary) << Fixture_.Text;
        // The stable names of the test's devices: /dev/serial/by-id is udev's.
        ById_ = Dir_.Path() / "by-id";
        fs::create_directory(ById_);
        ::setenv("VESSARO_SERIAL_BY_ID", ById_.c_str(), 1);
        Watched_ = Dir_.Path() / "w";
        Report_ = (Dir_.Path() / "uploads.jsonl").string();
    }
    void TearDown() override { ::unsetenv("VESSARO_SERIAL_BY_ID"); }

    std::unique_ptr<TChildProcess> StartStation(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {VESSARO_FLASH_BIN};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(HexPath_);
        return std::make_unique<TChildProcess>(args);
    }

    // A simulated device; its pty path once it serves.
    std::unique_ptr<TChildProcess> StartDevice(std::vector<std::string> options, std::string* pty = nullptr)
    {
        std::vector<std::string> args = {VESSARO_DEVSIM_BIN};
        args.insert(args.end(), options.begin(), options.end());
        auto device = std::make_unique<TChildProcess>(args);
        EXPECT_TRUE(device->WaitForOutput("/dev/pts/", kLimit)) << device->Err();
        EXPECT_TRUE(device->WaitForOutput("\n", kLimit));
        if (pty)
            *pty = device->Out().substr(0, device->Out().find('\n'));
        return device;
    }

    // Every line of the report, each a whole JSON object.
    std::vector<QJsonObject> ReadReport() const
    {
        const std::string text = ReadFile(Report_);
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "a torn last line";
        std::vector<QJsonObject> records;
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << "not a whole JSON object: " << line;
            EXPECT_TRUE(document.isObject()) << line;
            records.push_back(document.object());
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return records;
    }

    void ExpectRecord(const QJsonObject& record, const TExpectedRecord& expected) const
    {
        SCOPED_TRACE(QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(record.size(), 12);
        EXPECT_EQ(record["port"].toString().toStdString(), expected.Port);
        if (expected.PortId)
            EXPECT_EQ(record["port_id"].toString().toStdString(), *expected.PortId);
        else
            EXPECT_TRUE(record["port_id"].isNull());
        EXPECT_EQ(record["outcome"].toString().toStdString(), expected.Outcome);
        if (expected.Sector)
            EXPECT_EQ(record["sector"].toInt(-1), *expected.Sector);
        else
            EXPECT_TRUE(record["sector"].isNull());
        EXPECT_EQ(record["bytes_sent"].toInteger(-1), expected.BytesSent);
        EXPECT_EQ(record["file"].toString().toStdString(), HexPath_);
        const QByteArray sha = QCryptographicHash::hash(QByteArray::fromStdString(Fixture_.Text),
                                                        QCryptographicHash::Sha256).toHex();
        EXPECT_EQ(record["file_sha256"].toString().toLatin1(), sha);
        EXPECT_EQ(record["checksum"].toInt(-1), Fixture_.Checksum);
        EXPECT_TRUE(record["seconds"].isDouble());
        EXPECT_GE(record["seconds"].toDouble(-1), 0.0);
        EXPECT_EQ(record["error"].isNull(),
                  expected.Outcome != "port-error" && expected.Outcome != "port-lost" && expected.Outcome != "cancelled");
        EXPECT_TRUE(record["tool"].toString().startsWith("vessaro-flash "));
        static const QRegularExpression kUtcWithMs(
            QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"));
        EXPECT_TRUE(kUtcWithMs.match(record["time"].toString()).hasMatch()) << record["time"].toString().toStdString();
    }

    // The bytes a device received over the range sent are the fixture's.
    void ExpectExactImage(const fs::path& saved) const
    {
        const std::string image = ReadFile(saved);
        ASSERT_EQ(image.size(), 0x10000u) << saved;
        for (std::size_t offset = 0x200; offset < 0xF680; ++offset)
            ASSERT_EQ(static_cast<std::uint8_t>(image[offset]), Fixture_.Image[offset]) << saved << " at " << offset;
    }

    std::string Path(std::string_view name) const { return (Dir_.Path() / name).string(); }
    std::string InWatched(std::string_view name) const { return (Watched_ / name).string(); }

    vessaro_test::TTempFolder Dir_{"vessaro-station"};
    THexFixture Fixture_;
    std::string HexPath_;
    fs::path ById_;
    fs::path Watched_;
    std::string Report_;
};

// A batch as a production line sees it, in a folder that does not exist yet
// when the station starts and that is removed and made again during the run.
TEST_F(TStationTest, FlashesEachDeviceOnceAsItAppears)
{
    auto station = StartStation({"--watch", InWatched("dev*"), "--watch", InWatched("alias*"), "--max-uploads", "5",
                                 "--report", Report_});
    ASSERT_TRUE(station->WaitForError(kWaiting, kLimit)) << station->Err();
    fs::create_directory(Watched_);

    // One after another.
    auto first = StartDevice({"--once", "--link", InWatched("dev1"), "--save", Path("img1.bin")});
    ASSERT_TRUE(station->WaitForOutput(InWatched("dev1") + "  -  confirmed", kLimit)) << station->Err();
    ASSERT_TRUE(first->WaitForEnd(kLimit));

    // Matched by both patterns: one upload.
    std::string pty;
    auto second = StartDevice({"--link", InWatched("dev2"), "--save", Path("img2.bin")}, &pty);
    fs::create_symlink(pty, InWatched("alias2"));
    ASSERT_TRUE(station->WaitForOutput(InWatched("dev2") + "  -  confirmed", kLimit)) << station->Err();

    // The folder goes, with the device in it, and comes again.
    fs::remove_all(Watched_);
    ::kill(second->Pid(), SIGTERM);
    ASSERT_TRUE(second->WaitForEnd(kLimit));
    fs::create_directory(Watched_);

    // A device with a stable name; when it comes back under it, it is left alone.
    const std::string name = "usb-Vessaro_Test_A1B2-if00-port0";
    auto third = StartDevice({"--link", (ById_ / name).string(), "--save", Path("img3.bin")}, &pty);
    fs::create_symlink(pty, InWatched("dev3"));
    ASSERT_TRUE(station->WaitForOutput(InWatched("dev3") + "  " + name + "  confirmed", kLimit)) << station->Err();
    // It resets and is back at once, by another way to the same line (a
    // reset may give a USB adapter another ttyUSBn).
    fs::remove(InWatched("dev3"));
    fs::create_symlink(ById_ / name, InWatched("dev3"));
    ASSERT_TRUE(station->WaitForError("already flashed: " + name, kLimit)) << station->Err();

    // A new device at the path of one that went: flashed again.
    auto fourth = StartDevice({"--once", "--link", InWatched("dev1"), "--save", Path("img4.bin")});
    ASSERT_TRUE(fourth->WaitForEnd(kLimit));
    // One that fails ends the batch of five.
    auto fifth = StartDevice({"--wrong-echo", "--link", InWatched("dev5")});
    ASSERT_TRUE(station->WaitForEnd(kLimit));
    for (auto* device : {third.get(), fifth.get()}) {
        ::kill(device->Pid(), SIGTERM);
        ASSERT_TRUE(device->WaitForEnd(kLimit));
    }

    EXPECT_EQ(station->ExitCode(), 1) << station->Err();
    EXPECT_NE(station->Err().find("5 uploads: 4 confirmed, 1 failed"), std::string::npos) << station->Err();
    EXPECT_EQ(Count(station->Out(), "\n"), 5u) << station->Out();
    EXPECT_EQ(Count(station->Out(), "alias2"), 0u) << station->Out();
    EXPECT_EQ(Count(station->Out(), InWatched("dev1") + "  -  confirmed"), 2u) << station->Out();
    EXPECT_EQ(Count(station->Out(), InWatched("dev3")), 1u) << station->Out();

    const auto records = ReadReport();
    ASSERT_EQ(records.size(), 5u);
    ExpectRecord(records[0], {InWatched("dev1"), std::nullopt, "ok", 492, 62592});
    ExpectRecord(records[1], {InWatched("dev2"), std::nullopt, "ok", 492, 62592});
    ExpectRecord(records[2], {InWatched("dev3"), name, "ok", 492, 62592});
    ExpectRecord(records[3], {InWatched("dev1"), std::nullopt, "ok", 492, 62592});
    ExpectRecord(records[4], {InWatched("dev5"), std::nullopt, "checksum-failed", 492, 62592});
    for (const char* image : {"img1.bin", "img2.bin", "img3.bin", "img4.bin"})
        ExpectExactImage(Path(image));
}

// udev touches an existing link on every event (`udevadm trigger`): a
// device being uploaded to stays the one device, with one upload.
TEST_F(TStationTest, TouchedLinkDuringAnUploadStartsNoSecond)
{
    const std::string name = "usb-FTDI_FT232R_E5F6-if00-port0";
    const fs::path link = ById_ / name;
    auto station = StartStation({"-v", "--watch", (ById_ / "usb-FTDI_*").string(), "--report", Report_});
    auto device = StartDevice({"--baud=115200", "--link", link.string()});
    ASSERT_TRUE(station->WaitForOutput("Sektor 010 OK", kLimit)) << station->Out();
    for (int second = 1; second <= 3; ++second) {
        const timespec times[2] = {{second, 0}, {second, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(station->WaitForOutput(name + "  confirmed", kLimit)) << station->Err();
    // Room for a second upload to start, were one taken for new.
    std::this_thread::sleep_for(1s);
    ::kill(station->Pid(), SIGTERM);
    ASSERT_TRUE(station->WaitForEnd(kLimit));
    EXPECT_EQ(station->Signal(), 0) << station->Err();
    EXPECT_EQ(station->ExitCode(), 0) << station->Err();
    EXPECT_EQ(Count(station->Out(), "confirmed"), 1u) << station->Out();
    const auto records = ReadReport();
    ASSERT_EQ(records.size(), 1u);
    ExpectRecord(records[0], {link.string(), name, "ok", 492, 62592});
}

// Boards whose USB chip has no serial number share one by-id name: each is
// flashed as the operator plugs it in (a reset comes back at once, and is
// left alone: FlashesEachDeviceOnceAsItAppears).
TEST_F(TStationTest, BoardsSharingAByIdNameAreEachFlashed)
{
    const std::string name = "usb-1a86_USB_Serial-if00-port0";
    auto station = StartStation({"--watch", (ById_ / "usb-*").string(), "--max-uploads", "3", "--report", Report_});
    ASSERT_TRUE(station->WaitForError(kWaiting, kLimit)) << station->Err();
    for (int board = 1; board <= 3; ++board) {
        auto device = StartDevice({"--once", "--link", (ById_ / name).string()});
        ASSERT_TRUE(device->WaitForEnd(kLimit)) << station->Err();
        // The operator takes the board off and plugs in the next: longer than a reset.
        if (board < 3)
            std::this_thread::sleep_for(3s);
    }
    ASSERT_TRUE(station->WaitForEnd(kLimit)) << station->Err();
    EXPECT_EQ(station->ExitCode(), 0) << station->Err();
    EXPECT_NE(station->Err().find("3 uploads: 3 confirmed, 0 failed"), std::string::npos) << station->Err();
    EXPECT_EQ(station->Err().find("already flashed"), std::string::npos) << station->Err();
    const auto records = ReadReport();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records)
        ExpectRecord(record, {(ById_ / name).string(), name, "ok", 492, 62592});
}

// A relative pattern matches here, and here is what is opened: "null" in
// the current folder is the device, not /dev/null.
TEST_F(TStationTest, RelativePatternOpensTheMatchedPath)
{
    auto device = StartDevice({"--link", Path("null")});
    const fs::path here = fs::current_path();
    fs::current_path(Dir_.Path());
    auto station = StartStation({"--watch", "nul[l]", "--max-uploads", "1", "--report", Report_});
    fs::current_path(here);
    ASSERT_TRUE(station->WaitForEnd(kLimit)) << station->Err();
    EXPECT_EQ(station->ExitCode(), 0) << station->Err();
    const auto records = ReadReport();
    ASSERT_EQ(records.size(), 1u);
    ExpectRecord(records[0], {"./null", std::nullopt, "ok", 492, 62592});
}

// A process with a pseudo-terminal of its own as its controlling terminal,
// as a shell in a terminal window has; killed at the end.
class TSessionOnAPty {
public:
    TSessionOnAPty()
    {
        Master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Master_ < 0 || ::grantpt(Master_) != 0 || ::unlockpt(Master_) != 0)
            return;
        Slave_ = ::ptsname(Master_);
        const char* const args[] = {"sleep", "600", nullptr};
        Pid_ = ::fork();
        if (Pid_ == 0) {
            // A new session without a terminal; the first one it opens becomes its own.
            ::setsid();
            if (::open(Slave_.c_str(), O_RDWR) < 0)
                ::_exit(127);
            ::execv("/bin/sleep", const_cast<char* const*>(args));
            ::_exit(127);
        }
    }
    ~TSessionOnAPty()
    {
        if (Pid_ > 0) {
            ::kill(Pid_, SIGKILL);
            ::waitpid(Pid_, nullptr, 0);
        }
        if (Master_ >= 0)
            ::close(Master_);
    }
    TSessionOnAPty(const TSessionOnAPty&) = delete;
    TSessionOnAPty& operator=(const TSessionOnAPty&) = delete;

    // Once the process runs `sleep` with its terminal.
    bool Ready() const
    {
        for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < kLimit;
             std::this_thread::sleep_for(10ms))
            if (ReadFile("/proc/" + std::to_string(Pid_) + "/comm") == "sleep\n")
                return true;
        return false;
    }
    const std::string& Slave() const { return Slave_; }
    pid_t Pid() const { return Pid_; }

private:
    int Master_ = -1;
    std::string Slave_;
    pid_t Pid_ = -1;
};

// Other people's terminals are no ports: neither given as one, nor found by
// a watch; the refusal names the process. The simulator's ptys stay ports.
TEST_F(TStationTest, SomebodysTerminalIsRefusedNamingTheProcess)
{
    const TSessionOnAPty session;
    ASSERT_TRUE(session.Ready());
    const std::string says = "the terminal of sleep (pid " + std::to_string(session.Pid()) + "), not a serial port";

    auto flash = StartStation({"--port", session.Slave()});
    ASSERT_TRUE(flash->WaitForEnd(kLimit));
    EXPECT_EQ(flash->ExitCode(), 2);
    EXPECT_NE(flash->Err().find(says), std::string::npos) << flash->Err();

    fs::create_directory(Watched_);
    fs::create_symlink(session.Slave(), InWatched("shell"));
    auto device = StartDevice({"--link", InWatched("sim")});
    auto station = StartStation({"--watch", InWatched("*"), "--max-uploads", "1"});
    ASSERT_TRUE(station->WaitForEnd(kLimit)) << station->Err();
    EXPECT_EQ(station->ExitCode(), 0) << station->Err();
    EXPECT_NE(station->Err().find(InWatched("shell") + ": " + says), std::string::npos) << station->Err();
    EXPECT_NE(station->Out().find(InWatched("sim") + "  -  confirmed"), std::string::npos) << station->Out();
}

// A name is shown with its control characters escaped: an ESC in a file
// name cannot clear the operator's terminal, a line break cannot split the
// one line of an upload. The record keeps the name as it is (JSON escapes).
TEST_F(TStationTest, ControlCharactersInNamesAreEscaped)
{
    fs::create_directory(Watched_);
    const std::string name = "dev\x1B]0;x\x07\x1B[2J\nnext";
    auto device = StartDevice({"--link", InWatched(name)});
    auto station = StartStation({"--watch", InWatched("dev*"), "--max-uploads", "1", "--report", Report_});
    ASSERT_TRUE(station->WaitForEnd(kLimit)) << station->Err();
    EXPECT_EQ(station->ExitCode(), 0) << station->Err();
    const std::string shown = InWatched("dev\\x1B]0;x\\x07\\x1B[2J\\x0Anext");
    EXPECT_EQ(Count(station->Out(), "\n"), 1u) << station->Out();
    EXPECT_NE(station->Out().find(shown + "  -  confirmed"), std::string::npos) << station->Out();
    EXPECT_NE(station->Err().find(shown + ": firmware confirmed"), std::string::npos) << station->Err();
    for (const std::string* text : {&station->Out(), &station->Err()})
        EXPECT_EQ(text->find_first_of("\x1B\x07"), std::string::npos) << *text;
    const auto records = ReadReport();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["port"].toString().toStdString(), InWatched(name));
}

// Twenty devices at once under a limit of 40 descriptors: those the station
// cannot take get a port error naming the limit, the others are flashed,
// and the station ends by its own status with a whole record for each.
TEST_F(TStationTest, DescriptorLimitGivesPortErrorsNotAnAbort)
{
    constexpr int kDevices = 20;
    fs::create_directory(Watched_);
    std::vector<std::unique_ptr<TChildProcess>> devices;
    for (int i = 1; i <= kDevices; ++i)
        devices.push_back(StartDevice({"--link", InWatched("dev" + std::to_string(i))}));
    TChildProcess station({"/bin/sh", "-c", "ulimit -n 40 && exec \"$0\" \"$@\"", VESSARO_FLASH_BIN, "--watch",
                           InWatched("dev*"), "--max-uploads", std::to_string(kDevices), "--report", Report_,
                           HexPath_});
    ASSERT_TRUE(station.WaitForEnd(kLimit)) << station.Err();
    EXPECT_EQ(station.Signal(), 0) << station.Err();
    EXPECT_TRUE(station.ExitCode() == 0 || station.ExitCode() == 1) << station.Err();
    EXPECT_NE(station.Err().find(std::to_string(kDevices) + " uploads: "), std::string::npos) << station.Err();
    const auto records = ReadReport();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kDevices));
    std::size_t confirmed = 0;
    for (const auto& record : records) {
        const std::string outcome = record["outcome"].toString().toStdString();
        confirmed += outcome == "ok";
        if (outcome != "ok") {
            EXPECT_EQ(outcome, "port-error");
            EXPECT_TRUE(record["error"].toString().contains("ulimit -n")) << record["error"].toString().toStdString();
        }
    }
    EXPECT_GE(confirmed, 1u);
}

// The watch follows its folders: a level that a wildcard in the middle
// matches, made after the start; the watched folder renamed away and made
// again.
TEST_F(TStationTest, WatchFollowsItsFolders)
{
    fs::create_directory(Watched_);
    auto station = StartStation({"--watch", InWatched("*/dev*"), "--max-uploads", "2", "--report", Report_});
    ASSERT_TRUE(station->WaitForError(kWaiting, kLimit)) << station->Err();
    fs::create_directory(InWatched("hub1"));
    // Once the new level is watched, a device may appear in it.
    std::this_thread::sleep_for(300ms);
    auto first = StartDevice({"--once", "--link", InWatched("hub1/dev1")});
    ASSERT_TRUE(station->WaitForOutput(InWatched("hub1/dev1") + "  -  confirmed", kLimit)) << station->Err();
    ASSERT_TRUE(first->WaitForEnd(kLimit));

    fs::rename(Watched_, Path("w-old"));
    fs::create_directories(InWatched("hub2"));
    std::this_thread::sleep_for(300ms);
    auto second = StartDevice({"--once", "--link", InWatched("hub2/dev2")});
    ASSERT_TRUE(station->WaitForEnd(kLimit)) << station->Err();
    EXPECT_EQ(station->ExitCode(), 0) << station->Err();
    EXPECT_NE(station->Out().find(InWatched("hub2/dev2") + "  -  confirmed"), std::string::npos) << station->Out();
}

// A folder the station may not read is an error naming it, status 2, rather
// than a watch that waits for ever (root reads every folder: run as nobody).
TEST_F(TStationTest, UnreadableFolderIsAnError)
{
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::geteuid() != 0)
        GTEST_SKIP() << "needs root and setpriv to run the station as nobody";
    fs::permissions(Dir_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(HexPath_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    const std::string locked = Path("locked");
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::none);
    TChildProcess station({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VESSARO_FLASH_BIN,
                           "--watch", locked + "/*", HexPath_});
    ASSERT_TRUE(station.WaitForEnd(kLimit)) << station.Err();
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(station.ExitCode(), 2) << station.Err();
    EXPECT_NE(station.Err().find(locked + ": cannot watch the folder: Permission denied"), std::string::npos)
        << station.Err();
    EXPECT_EQ(station.Err().find("inotify"), std::string::npos) << station.Err();
}

// The report of a station killed outright holds whole lines only: those of
// the uploads that ended, none of those cut off.
TEST_F(TStationTest, KillNineLeavesOnlyWholeRecords)
{
    fs::create_directory(Watched_);
    auto quick1 = StartDevice({"--once", "--link", InWatched("a1")});
    auto quick2 = StartDevice({"--once", "--link", InWatched("a2")});
    auto slow1 = StartDevice({"--baud=9600", "--link", InWatched("b1")});
    auto slow2 = StartDevice({"--baud=9600", "--link", InWatched("b2")});
    auto station = StartStation({"-v", "--watch", InWatched("*"), "--report", Report_});
    ASSERT_TRUE(quick1->WaitForEnd(kLimit));
    ASSERT_TRUE(quick2->WaitForEnd(kLimit));
    ASSERT_TRUE(station->WaitForOutput("b1: Verbindung mit Vessaro", kLimit)) << station->Out();
    ASSERT_TRUE(station->WaitForOutput("b2: Verbindung mit Vessaro", kLimit)) << station->Out();
    ASSERT_TRUE(station->WaitForOutput(InWatched("a2") + "  -  confirmed", kLimit)) << station->Out();
    ::kill(station->Pid(), SIGKILL);
    ASSERT_TRUE(station->WaitForEnd(kLimit));

    const auto records = ReadReport();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records)
        EXPECT_EQ(record["outcome"].toString(), "ok");
}

struct TIdleSignalCase {
    const char* Name;
    int Signal;
    std::vector<std::string> Device;   // vessaro-devsim's options, empty for none
    int ExitCode;
    std::string Summary;
};

void PrintTo(const TIdleSignalCase& c, std::ostream* os)
{
    *os << c.Name;
}

class StationIdleSignal : public TStationTest, public ::testing::WithParamInterface<TIdleSignalCase> {};

// Idle, a stop signal ends the station with its summary, by its own status.
TEST_P(StationIdleSignal, EndsWithASummary)
{
    const auto& c = GetParam();
    fs::create_directory(Watched_);
    std::unique_ptr<TChildProcess> device;
    if (!c.Device.empty()) {
        auto options = c.Device;
        options.insert(options.end(), {"--once", "--link", InWatched("dev")});
        device = StartDevice(options);
    }
    auto station = StartStation({"--watch", InWatched("*")});
    if (device) {
        ASSERT_TRUE(device->WaitForEnd(kLimit));
        ASSERT_TRUE(station->WaitForOutput(InWatched("dev"), kLimit)) << station->Err();
    }
    // Once an upload's line is out, it no longer runs.
    ASSERT_TRUE(station->WaitForError(kWaiting, kLimit)) << station->Err();
    ::kill(station->Pid(), c.Signal);
    ASSERT_TRUE(station->WaitForEnd(kLimit));
    EXPECT_EQ(station->Signal(), 0);
    EXPECT_EQ(station->ExitCode(), c.ExitCode) << station->Err();
    EXPECT_NE(station->Err().find(c.Summary), std::string::npos) << station->Err();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StationIdleSignal,
    ::testing::Values(TIdleSignalCase{"NoUpload", SIGINT, {}, 0, "0 uploads: 0 confirmed, 0 failed"},
                      TIdleSignalCase{"OneConfirmed", SIGTERM, {"--baud=4000000"}, 0, "1 upload: 1 confirmed, 0 failed"},
                      TIdleSignalCase{"OneFailed", SIGHUP, {"--no-echo"}, 1, "1 upload: 0 confirmed, 1 failed"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A service manager's SIGHUP right after its SIGTERM: the idle station
// ends by its own status all the same, however the signals fall.
TEST_F(TStationTest, FurtherStopSignalsAtAnIdleStationKeepItsStatus)
{
    fs::create_directory(Watched_);
    // A race: a few rounds give the late signal its chances.
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto station = StartStation({"--watch", InWatched("*")});
        ASSERT_TRUE(station->WaitForError(kWaiting, kLimit)) << station->Err();
        ::kill(station->Pid(), SIGTERM);
        const auto start = std::chrono::steady_clock::now();
        // Until it has been reaped (an ended child that is not is still there to signal).
        while (!station->WaitForEnd(1ms) && std::chrono::steady_clock::now() - start < kLimit)
            for (int burst = 0; burst < 100; ++burst)
                ::kill(station->Pid(), SIGHUP);
        ASSERT_EQ(station->Signal(), 0) << station->Err();
        EXPECT_EQ(station->ExitCode(), 0) << station->Err();
        EXPECT_NE(station->Err().find("0 uploads: 0 confirmed, 0 failed"), std::string::npos) << station->Err();
    }
}

// While an upload runs, a stop signal cancels it (its record says so) and
// the station ends by that signal.
TEST_F(TStationTest, SignalDuringAnUploadCancelsItAndEndsByTheSignal)
{
    fs::create_directory(Watched_);
    auto device = StartDevice({"--baud=9600", "--link", InWatched("dev")});
    auto station = StartStation({"-v", "--watch", InWatched("*"), "--report", Report_});
    ASSERT_TRUE(station->WaitForOutput("Sektor 010 OK", kLimit)) << station->Out();
    ::kill(station->Pid(), SIGTERM);
    ASSERT_TRUE(station->WaitForEnd(kLimit));
    EXPECT_EQ(station->Signal(), SIGTERM);
    const auto records = ReadReport();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["outcome"].toString(), "cancelled");
    EXPECT_GE(records[0]["sector"].toInt(), 10);
    // A station starts an upload as a device appears: to run it again, the
    // device goes away and comes back.
    EXPECT_NE(station->Err().find(": the device holds an incomplete firmware; unplug the device and plug it back "
                                  "in to run the upload again\n"),
              std::string::npos)
        << station->Err();
}

struct TSettleCase {
    const char* Name;
    std::optional<std::chrono::milliseconds> HeldFor;   // nullopt: held all along
    std::string Outcome;
};

void PrintTo(const TSettleCase& c, std::ostream* os)
{
    *os << c.Name;
}

class StationSettle : public TStationTest, public ::testing::WithParamInterface<TSettleCase> {};

// A fresh port held by another program (a modem manager's probe) is tried
// again for its first 5 s; only then is the refusal an outcome.
TEST_P(StationSettle, FreshPortHeldElsewhereIsTriedAgain)
{
    const auto& c = GetParam();
    fs::create_directory(Watched_);
    std::string pty;
    auto device = StartDevice({}, &pty);
    const int holder = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    auto station = StartStation({"--watch", InWatched("*"), "--max-uploads", "1", "--report", Report_});
    ASSERT_TRUE(station->WaitForError(kWaiting, kLimit));
    fs::create_symlink(pty, InWatched("dev"));
    if (c.HeldFor) {
        std::this_thread::sleep_for(*c.HeldFor);
        ::close(holder);
    }
    ASSERT_TRUE(station->WaitForEnd(kLimit));
    if (!c.HeldFor)
        ::close(holder);

    const auto records = ReadReport();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["outcome"].toString().toStdString(), c.Outcome);
    // A refusal while the port settles is no verdict; only the last one is.
    EXPECT_EQ(Count(station->Err(), ": in use by "), c.Outcome == "ok" ? 0u : 1u) << station->Err();
}

INSTANTIATE_TEST_SUITE_P(Holders, StationSettle,
                         ::testing::Values(TSettleCase{"LetsGo", 1500ms, "ok"},
                                           TSettleCase{"KeepsIt", std::nullopt, "port-error"}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TUnwritableReportCase {
    const char* Name;
    bool Station;
    std::string Report;   // in the test's folder
    const char* Says = "cannot open the report";
};

void PrintTo(const TUnwritableReportCase& c, std::ostream* os)
{
    *os << c.Name;
}

class UnwritableReport : public TStationTest, public ::testing::WithParamInterface<TUnwritableReportCase> {};

// A report that cannot be opened is a usage error found before the device
// hears a single byte.
TEST_P(UnwritableReport, ExitsTwoBeforeAnythingIsSent)
{
    const auto& c = GetParam();
    fs::create_directory(Watched_);
    fs::create_directory(Path("a-folder"));
    auto device = StartDevice({"-v", "--link", InWatched("dev")});
    const std::string report = c.Report == "-" ? c.Report : Path(c.Report);
    auto flash = c.Station ? StartStation({"--watch", InWatched("*"), "--report", report})
                           : StartStation({"--port", InWatched("dev"), "--report", report});
    ASSERT_TRUE(flash->WaitForEnd(kLimit));
    EXPECT_EQ(flash->ExitCode(), 2);
    EXPECT_NE(flash->Err().find(report + ": " + c.Says), std::string::npos) << flash->Err();
    ::kill(device->Pid(), SIGTERM);
    ASSERT_TRUE(device->WaitForEnd(kLimit));
    EXPECT_EQ(device->Err().find("request"), std::string::npos) << device->Err();
}

INSTANTIATE_TEST_SUITE_P(Reports, UnwritableReport,
                         ::testing::Values(TUnwritableReportCase{"StationMissingFolder", true, "no-such/r.jsonl"},
                                           TUnwritableReportCase{"PortFolderAsReport", false, "a-folder"},
                                           // the device's own line: no record may go down it
                                           TUnwritableReportCase{"PortLineAsReport", false, "w/dev",
                                                                 "refusing to append the report to a terminal"},
                                           TUnwritableReportCase{"StationHexFileAsReport", true, "fw.hex",
                                                                 "refusing to append the report to the HEX file"},
                                           // not a file named "-": the upload lines have standard output
                                           TUnwritableReportCase{"DashAsReport", false, "-",
                                                                 "standard output carries the upload lines"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A record that cannot be written later ends the station with status 2 and
// the system's words, and no new upload starts.
TEST_F(TStationTest, RecordThatCannotBeWrittenEndsTheStation)
{
    fs::create_directory(Watched_);
    auto device = StartDevice({"--once", "--link", InWatched("dev1")});
    auto station = StartStation({"--watch", InWatched("*"), "--report", "/dev/full"});
    ASSERT_TRUE(station->WaitForEnd(kLimit)) << station->Err();
    EXPECT_EQ(station->ExitCode(), 2);
    EXPECT_NE(station->Err().find("/dev/full: cannot write the report: No space left on device"), std::string::npos)
        << station->Err();
}

// --report outside the station: a record per device, with the port as given,
// its by-id name, and a record for a port that could not be opened.
TEST_F(TStationTest, ReportInTheOtherModes)
{
    const std::string name = "usb-Vessaro_Test_C3D4-if00-port0";
    auto device = StartDevice({"--link", (ById_ / name).string()});
    auto flash = StartStation({"--port", (ById_ / name).string(), "--port", Path("no-such-port"), "--report", Report_});
    ASSERT_TRUE(flash->WaitForEnd(kLimit));
    EXPECT_EQ(flash->ExitCode(), 2);
    auto simulated = StartStation({"--simulate", "--simulate=stop-at=100", "--report", Report_});
    ASSERT_TRUE(simulated->WaitForEnd(kLimit));
    EXPECT_EQ(simulated->ExitCode(), 1);

    auto records = ReadReport();
    ASSERT_EQ(records.size(), 4u);
    // The devices of one run end in any order.
    if (records[0]["port"].toString().toStdString() != (ById_ / name).string())
        std::swap(records[0], records[1]);
    if (records[2]["port"].toString() != "sim1")
        std::swap(records[2], records[3]);
    ExpectRecord(records[0], {(ById_ / name).string(), name, "ok", 492, 62592});
    ExpectRecord(records[1], {Path("no-such-port"), std::nullopt, "port-error", std::nullopt, 0});
    EXPECT_TRUE(records[1]["error"].toString().startsWith("ie_BadId"));
    ExpectRecord(records[2], {"sim1", std::nullopt, "ok", 492, 62592});
    ExpectRecord(records[3], {"sim2", std::nullopt, "sector-failed", 100, (100 - 4) * 128});
}

} // namespace

// The station's and the report's parts that one machine cannot show end to
// end: which scans make a device new, the folder watched for a pattern, the
// record's fields and the append after a torn line.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonObject>
#include <QTimeZone>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

#include "station.h"
#include "temp_folder.h"
#include "upload_report.h"

namespace {

namespace fs = std::filesystem;

// Two nodes and the links that lead to them; l3 is a link made anew where l1 was.
const TFileId kNode1{1, 100};
const TFileId kNode2{1, 200};
const TPortMatch kA1{"/w/a", {2, 10}, "/dev/pts/3", kNode1};
const TPortMatch kB1{"/by-id/b", {2, 11}, "/dev/pts/3", kNode1};
const TPortMatch kA1Anew{"/w/a", {2, 13}, "/dev/pts/3", kNode1};
// ext4 hands the removed link's inode to the next link made: to another
// target, it is another link.
const TPortMatch kA1Retargeted{"/w/a", {2, 10}, "../pts/3", kNode1};
const TPortMatch kC2{"/w/c", {2, 12}, "/dev/pts/4", kNode2};

struct TScan {
    std::vector<TPortMatch> Matches;
    std::size_t Appeared;
    std::size_t Gone;
};

struct TTableCase {
    const char* Name;
    std::vector<TScan> Scans;
};

void PrintTo(const TTableCase& c, std::ostream* os)
{
    *os << c.Name;
}

class DeviceTable : public ::testing::TestWithParam<TTableCase> {};

TEST_P(DeviceTable, NewDevicesByScan)
{
    TDeviceTable table;
    std::size_t step = 0;
    for (const auto& scan : GetParam().Scans) {
        SCOPED_TRACE("scan " + std::to_string(++step));
        const auto change = table.Update(scan.Matches);
        EXPECT_EQ(change.Appeared.size(), scan.Appeared);
        EXPECT_EQ(change.Gone.size(), scan.Gone);
        // A device is uploaded to by the path it was first matched by.
        if (!change.Appeared.empty()) {
            EXPECT_EQ(table.PortOf(change.Appeared.front()), scan.Matches.front().Path);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scans, DeviceTable,
    ::testing::Values(
        TTableCase{"TwoPathsOneNode", {{{kA1, kB1}, 1, 0}, {{kA1, kB1}, 0, 0}}},
        TTableCase{"StableNameComesLater", {{{kA1}, 1, 0}, {{kA1, kB1}, 0, 0}, {{kB1}, 0, 0}}},
        TTableCase{"LinkMadeAnewToTheSameNode", {{{kA1}, 1, 0}, {{kA1Anew}, 1, 1}}},
        TTableCase{"InodeReusedForAnotherTarget", {{{kA1}, 1, 0}, {{kA1Retargeted}, 1, 1}}},
        TTableCase{"GoneAndBack", {{{kA1}, 1, 0}, {{}, 0, 1}, {{kA1}, 1, 0}}},
        TTableCase{"TwoNodes", {{{kA1, kC2}, 2, 0}, {{kC2}, 0, 1}}}),
    [](const auto& info) { return std::string(info.param.Name); });

// What udev does to an existing link on every event (touch -h) leaves the
// device as it is; a relative match is the path opened, not a name in /dev.
TEST(ScanPatterns, TouchedLinkStaysTheDeviceAndRelativeMatchesAreOpenedHere)
{
    vessaro_test::TTempFolder dir("vessaro-scan");
    const fs::path link = dir.Path() / "null";
    fs::create_symlink("/dev/null", link);
    TDeviceTable table;
    const std::vector<std::string> patterns = {(dir.Path() / "nul*").string()};
    ASSERT_EQ(table.Update(ScanPatterns(patterns)).Appeared.size(), 1u);

    const timespec times[2] = {{1, 0}, {2, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    const auto change = table.Update(ScanPatterns(patterns));
    EXPECT_TRUE(change.Appeared.empty());
    EXPECT_TRUE(change.Gone.empty());

    const fs::path here = fs::current_path();
    fs::current_path(dir.Path());
    const auto relative = ScanPatterns({"nul[l]"});
    fs::current_path(here);
    ASSERT_EQ(relative.size(), 1u);
    EXPECT_EQ(relative[0].Path, "./null");
    EXPECT_EQ(relative[0].Target, "/dev/null");
}

TEST(WatchedFolder, NearestExistingFolderOfTheFixedPart)
{
    vessaro_test::TTempFolder dir("vessaro-watch");
    const std::string base = dir.Path().string();
    fs::create_directories(dir.Path() / "w");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {base + "/w/dev*", base + "/w"},
        {base + "/missing/deeper/dev*", base},
        {base + "/*/dev", base},
        {base + "/w/dev1", base + "/w"},
        {base + "/w/x[0-9]/tty", base + "/w"},
    };
    for (const auto& [pattern, folder] : cases)
        EXPECT_EQ(WatchedFolderOf(pattern), folder) << pattern;
}

// A wildcard in the middle: every folder it leads through is watched, and
// the fixed part's parent, where a rename of the fixed part shows.
TEST(WatchedFolder, EveryLevelAWildcardLeadsThrough)
{
    vessaro_test::TTempFolder dir("vessaro-watch");
    const std::string base = dir.Path().string();
    fs::create_directories(dir.Path() / "hubs" / "a" / "x");
    fs::create_directories(dir.Path() / "hubs" / "b");
    std::ofstream(dir.Path() / "hubs" / "file") << "no folder";
    auto folders = WatchedFoldersOf(base + "/hubs/*/tty*");
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{base, base + "/hubs", base + "/hubs/a", base + "/hubs/b"}));
}

TEST(UploadRecord, FieldsAndTheirNulls)
{
    const TReportFile file{"fw.hex", std::string(64, 'a'), 0xFD};
    TUploadOutcome lost;
    lost.Kind = TOutcome::PortLost;
    lost.Sector = 100;
    lost.BytesSent = 12288;
    lost.Duration = std::chrono::milliseconds(12345);
    lost.Error = "Serial port lost";
    const QDateTime end(QDate(2026, 12, 15), QTime(14, 5, 2, 42), QTimeZone(3600));

    const QJsonObject record = UploadRecord(file, "/dev/ttyUSB0", "usb-X", lost, end);
    EXPECT_EQ(record["time"].toString(), "2026-12-15T13:05:02.042Z");
    EXPECT_EQ(record["port_id"].toString(), "usb-X");
    EXPECT_EQ(record["outcome"].toString(), "port-lost");
    EXPECT_EQ(record["sector"].toInt(), 100);
    EXPECT_EQ(record["bytes_sent"].toInteger(), 12288);
    EXPECT_DOUBLE_EQ(record["seconds"].toDouble(), 12.345);
    EXPECT_EQ(record["checksum"].toInt(), 0xFD);
    EXPECT_EQ(record["error"].toString(), "Serial port lost");

    const QJsonObject refused = UploadRecord(file, "/dev/ttyUSB0", std::nullopt, TUploadOutcome{}, end);
    for (const char* field : {"port_id", "sector", "error"})
        EXPECT_TRUE(refused[field].isNull()) << field;

    const std::string line = RecordLine(record);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A record never continues a line torn by a power loss, and a new report
// takes the usual mode.
TEST(ReportAppend, OwnLineAfterATornOneAndTheUsualMode)
{
    vessaro_test::TTempFolder dir("vessaro-report");
    const fs::path report = dir.Path() / "r.jsonl";
    const mode_t previous = ::umask(022);
    TryReportFile(report.string());
    AppendReportLine(report.string(), "{\"a\":1}\n");
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(report.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(Read(report), "{\"a\":1}\n");

    std::ofstream(report, std::ios::app | std::ios::binary) << "{\"torn\":";
    AppendReportLine(report.string(), "{\"b\":2}\n");
    AppendReportLine(report.string(), "{\"c\":3}\n");
    EXPECT_EQ(Read(report), "{\"a\":1}\n{\"torn\":\n{\"b\":2}\n{\"c\":3}\n");

    EXPECT_THROW(AppendReportLine((dir.Path() / "no-such" / "r.jsonl").string(), "{}\n"), std::system_error);
}

// A small tmpfs of its own, for a disk that fills up; unmounted at the end.
class TSmallDisk {
public:
    explicit TSmallDisk(const fs::path& where) : Where_(where)
    {
        fs::create_directory(where);
        Mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=16k") == 0;
    }
    ~TSmallDisk()
    {
        if (Mounted_)
            ::umount2(Where_.c_str(), MNT_DETACH);
    }
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;
    bool Mounted() const { return Mounted_; }

private:
    fs::path Where_;
    bool Mounted_ = false;
};

// A record that the disk takes only part of is cut away again: the file
// holds whole lines only, and the error is the disk's.
TEST(ReportAppend, RecordThatDoesNotFitWholeIsRemoved)
{
    vessaro_test::TTempFolder dir("vessaro-report");
    const TSmallDisk disk(dir.Path() / "disk");
    if (!disk.Mounted())
        GTEST_SKIP() << "no tmpfs may be mounted here (needs root)";
    const fs::path report = dir.Path() / "disk" / "r.jsonl";
    // The report fills most of its first page, a second file every other one.
    const std::string first = std::string(4000, 'a') + "\n";
    AppendReportLine(report.string(), first);
    std::ofstream(dir.Path() / "disk" / "filler", std::ios::binary) << std::string(3 * 4096, 'f');
    ASSERT_EQ(fs::file_size(report), first.size());

    const std::string record = "{\"record\":\"" + std::string(300, 'r') + "\"}\n";
    try {
        AppendReportLine(report.string(), record);
        FAIL() << "a record that did not fit was taken";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOSPC) << error.what();
        EXPECT_NE(std::string(error.what()).find("cannot write the report"), std::string::npos) << error.what();
    }
    const std::string kept = Read(report);
    EXPECT_EQ(kept.size(), first.size()) << "a torn record left: ..." << kept.substr(first.size());
    EXPECT_TRUE(kept == first);
}

// A FIFO is a report only while somebody reads it: one that nobody reads is
// refused at once instead of holding the flasher in open(2).
TEST(ReportAppend, FifoWithoutReaderIsRefusedAndWithOneGetsTheLine)
{
    vessaro_test::TTempFolder dir("vessaro-report");
    const fs::path fifo = dir.Path() / "r.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        TryReportFile(fifo.string());
        FAIL() << "a FIFO without a reader was taken as the report";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENXIO);
    }

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    AppendReportLine(fifo.string(), "{\"a\":1}\n");
    char buffer[16] = {};
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 8);
    EXPECT_EQ(std::string(buffer), "{\"a\":1}\n");

    // A reader that stops reading: once the pipe is full, the record fails
    // at once rather than holding the flasher in write(2).
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
    EXPECT_THROW(AppendReportLine(fifo.string(), "{\"b\":2}\n"), std::system_error);
    ::close(reader);
}

} // namespace

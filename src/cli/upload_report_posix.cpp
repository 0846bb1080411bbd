// The report file and the by-id names on POSIX: appending under flock, the
// FIFO and device rules, /dev/serial/by-id.
#include "upload_report.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "image_writer.h"
#include "unique_fd.h"

namespace {

[[noreturn]] void Fail(const std::string& path, const char* step)
{
    throw std::system_error(errno, std::generic_category(), path + ": " + step);
}

// A report goes into a file or a FIFO, never into a terminal, a serial line
// or another device: told before anything is opened, since opening a serial
// port already changes its lines, and again for what was opened.
void RefuseUnfit(const std::string& path, const struct stat& st, int fd)
{
    if (const char* kind = UnfitOutputKind(st, fd))
        throw std::system_error(EINVAL, std::generic_category(),
                                path + ": refusing to append the report to " + kind);
}

TUniqueFd OpenForAppending(const std::string& path)
{
    struct stat st {};
    // (A directory is left to open(2), whose words say it.)
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        RefuseUnfit(path, st, -1);
    // Opened and kept without waiting: a FIFO that nobody reads would
    // otherwise hold the open - and with it the station - for good, and one
    // whose reader stopped reading would hold the write. Either is refused
    // (ENXIO, EAGAIN) as any report that cannot be written. A record is far
    // below PIPE_BUF, so a pipe takes it whole or not at all.
    TUniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!fd)
        Fail(path, "cannot open the report");
    if (::fstat(fd.Get(), &st) != 0)
        Fail(path, "cannot open the report");
    RefuseUnfit(path, st, fd.Get());
    return fd;
}

} // namespace

void AppendReportLine(const std::string& path, const std::string& line)
{
    const TUniqueFd fd = OpenForAppending(path);
    // Held until the close: another flasher's record waits, whole, for ours.
    while (::flock(fd.Get(), LOCK_EX) != 0)
        if (errno != EINTR)
            Fail(path, "cannot lock the report");

    // Under the lock the end of the file is ours to look at. A last byte
    // that is no line end is what a power loss in the middle of a record
    // leaves: our record starts on a line of its own.
    std::string text;
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0)
        Fail(path, "cannot read the report's size");
    if (info.st_size > 0) {
        char last = '\n';
        const TUniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        // A report we may append to but not read (a log owned by another
        // user, mode 0622): the line-end check is skipped, the record kept.
        // So it is when the name no longer leads to the file we hold (moved
        // away by log rotation between the two opens).
        struct stat same {};
        if (reader && ::fstat(reader.Get(), &same) == 0 && same.st_dev == info.st_dev && same.st_ino == info.st_ino &&
            ::pread(reader.Get(), &last, 1, info.st_size - 1) == 1 && last != '\n')
            text.push_back('\n');
    }
    text += line;

    // One write: with O_APPEND and the lock, the line lands whole, after
    // everything else, or - on a full disk - not at all as far as we can tell.
    ssize_t written = 0;
    do
        written = ::write(fd.Get(), text.data(), text.size());
    while (written < 0 && errno == EINTR);
    if (written < 0)
        Fail(path, "cannot write the report");
    if (static_cast<std::size_t>(written) != text.size()) {
        errno = ENOSPC;
        Fail(path, "cannot write the report");
    }
    if (::fsync(fd.Get()) != 0 && errno != EINVAL && errno != EROFS)
        Fail(path, "cannot flush the report to disk");
}

void TryReportFile(const std::string& path)
{
    OpenForAppending(path);
}

std::string SerialByIdFolder()
{
    const char* folder = std::getenv("VESSARO_SERIAL_BY_ID");
    return folder && *folder ? folder : "/dev/serial/by-id";
}

std::optional<std::string> ByIdNameOf(const std::string& port, const std::string& folder)
{
    namespace fs = std::filesystem;
    struct stat device {};
    if (::stat(port.c_str(), &device) != 0)
        return std::nullopt;
    std::error_code ec;
    const fs::path portPath(port);
    if (fs::equivalent(portPath.parent_path(), folder, ec) && !ec && fs::is_symlink(fs::symlink_status(portPath, ec)))
        return portPath.filename().string();

    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        struct stat linked {};
        const std::string path = folder + "/" + name;
        if (::stat(path.c_str(), &linked) == 0 && linked.st_dev == device.st_dev && linked.st_ino == device.st_ino)
            return name;
    }
    return std::nullopt;
}

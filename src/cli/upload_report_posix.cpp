// The report file on POSIX: appending under flock, the FIFO and device rules.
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

    // One write: with O_APPEND and the lock, the line lands after
    // everything else. On a full disk the write may take only part of it: a
    // torn line would fail every later reader of the file, so the file is
    // cut back to where it ended before, still under the lock.
    ssize_t written = 0;
    do
        written = ::write(fd.Get(), text.data(), text.size());
    while (written < 0 && errno == EINTR);
    if (written < 0 || static_cast<std::size_t>(written) != text.size()) {
        const int error = written < 0 ? errno : ENOSPC;
        // Where our part began: the end of the file as the write left it.
        const off_t end = written > 0 && S_ISREG(info.st_mode) ? ::lseek(fd.Get(), 0, SEEK_CUR) : -1;
        if (end >= written)
            while (::ftruncate(fd.Get(), end - written) != 0 && errno == EINTR) {
            }
        errno = error;
        Fail(path, "cannot write the report");
    }
    if (::fsync(fd.Get()) != 0 && errno != EINVAL && errno != EROFS)
        Fail(path, "cannot flush the report to disk");
}

void TryReportFile(const std::string& path)
{
    OpenForAppending(path);
}



#include "image_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "stop_signals.h"
#include "terminal_device.h"
#include "unique_fd.h"

namespace {

// The kernel's memory devices that act as data sinks: everything written to
// /dev/null is accepted, everything written to /dev/full fails with ENOSPC.
// Known by number because a node of that name may be anything, and a node of
// another name may be one of them.
bool IsDataSink(const struct stat& st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && (minor(st.st_rdev) == 3 || minor(st.st_rdev) == 7);
}

class TOutput {
public:
    // `name`: the path, or "standard output"; `isFile`: a path.
    TOutput(std::string name, bool isFile) : Name_(std::move(name)), Shown_(isFile ? "file " + Name_ : Name_) {}

    [[noreturn]] void Fail(std::string_view why) const
    {
        throw TImageWriteError("Cannot write " + Shown_ + ": " + std::string(why), Name_, std::string(why));
    }
    [[noreturn]] void FailErrno(int error) const { Fail(std::strerror(error)); }
    [[noreturn]] void Refuse(std::string_view what) const
    {
        Fail("refusing to write the image to " + std::string(what));
    }

    // Refuses anything but a regular file, a FIFO, a data sink or an open
    // socket (UnfitOutputKind).
    void RefuseUnlessWritable(const struct stat& st, int fd) const
    {
        if (const char* kind = UnfitOutputKind(st, fd))
            Refuse(kind);
    }

    void WriteAll(int fd, std::span<const std::uint8_t> bytes) const
    {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A descriptor that the caller left non-blocking: wait for room.
                pollfd room{fd, POLLOUT, 0};
                ::poll(&room, 1, -1);
                continue;
            }
            if (n < 0)
                FailErrno(errno);
            if (n == 0)
                FailErrno(EIO);
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }

private:
    std::string Name_;
    std::string Shown_;
};

// "-", /dev/stdout, /dev/fd/N, ...: the descriptor the path stands for.
std::optional<int> DescriptorOf(std::string_view path)
{
    if (path == "-" || path == "/dev/stdout")
        return STDOUT_FILENO;
    if (path == "/dev/stdin")
        return STDIN_FILENO;
    if (path == "/dev/stderr")
        return STDERR_FILENO;
    for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.starts_with(folder))
            continue;
        const std::string_view digits = path.substr(folder.size());
        int fd = -1;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
        if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size() && fd >= 0)
            return fd;
    }
    return std::nullopt;
}

// The temporary file next to the target: removed again unless Commit()
// renamed it into place.
class TTempFile {
public:
    TTempFile(const TOutput& output, const std::string& target)
        : Output_(output), Target_(target), Path_(target + ".XXXXXX")
    {
        Fd_ = ::mkostemp(Path_.data(), O_CLOEXEC);
        if (Fd_ < 0)
            Output_.FailErrno(errno);
    }
    ~TTempFile()
    {
        if (Fd_ >= 0)
            ::close(Fd_);
        if (!Committed_)
            ::unlink(Path_.c_str());
    }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    // mkstemp makes the file 0600; it gets the mode of the file it replaces.
    void SetMode(mode_t mode)
    {
        if (::fchmod(Fd_, mode) != 0)
            Output_.FailErrno(errno);
    }

    void Write(std::span<const std::uint8_t> bytes) { Output_.WriteAll(Fd_, bytes); }

    void Commit()
    {
        // close() is where some file systems report a failed write.
        if (::close(std::exchange(Fd_, -1)) != 0)
            Output_.FailErrno(errno);
        if (::rename(Path_.c_str(), Target_.c_str()) != 0)
            Output_.FailErrno(errno);
        Committed_ = true;
    }

private:
    const TOutput& Output_;
    std::string Target_;
    std::string Path_;
    int Fd_ = -1;
    bool Committed_ = false;
};

mode_t NewFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

void WriteReplacing(const TOutput& output, const std::string& target, mode_t mode, std::span<const std::uint8_t> bytes)
{
    // The stop signals (and SIGQUIT) are held back while the temporary file
    // exists, so that none is left behind; one that came meanwhile acts
    // when the file is renamed or removed.
    const TStopSignals deferred({SIGQUIT});   // outlives the temporary file
    TTempFile file(output, target);
    file.SetMode(mode);
    file.Write(bytes);
    file.Commit();
}

// A FIFO or a data sink: written through, never created or truncated. Checked
// again once open, so that nothing swapped in meanwhile gets written to.
void WriteThrough(const TOutput& output, const std::string& target, std::span<const std::uint8_t> bytes)
{
    const TUniqueFd fd(::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        output.FailErrno(errno);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        output.FailErrno(errno);
    if (!S_ISFIFO(st.st_mode) && !IsDataSink(st))
        output.Fail("it changed while it was being opened");
    output.WriteAll(fd.Get(), bytes);
}

} // namespace

const char* UnfitOutputKind(const struct stat& st, int fd)
{
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || IsDataSink(st))
        return nullptr;
    // An open descriptor may also be a connected socket, which is a stream
    // just as a pipe is; a socket's name cannot be opened at all.
    if (S_ISSOCK(st.st_mode) && fd >= 0)
        return nullptr;
    if (S_ISCHR(st.st_mode)) {
        const bool terminal = fd >= 0 ? ::isatty(fd) == 1 : IsTerminalDevice(st.st_rdev);
        return terminal ? "a terminal" : "a character device other than /dev/null or /dev/full";
    }
    if (S_ISBLK(st.st_mode))
        return "a block device";
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    return "a special file";
}

void WriteImageFile(const std::string& path, std::span<const std::uint8_t> bytes)
{
    if (const auto fd = DescriptorOf(path)) {
        const TOutput output(path == "-" ? std::string("standard output") : path, path != "-");
        struct stat st {};
        if (::fstat(*fd, &st) != 0)
            output.FailErrno(errno);
        output.RefuseUnlessWritable(st, *fd);
        output.WriteAll(*fd, bytes);
        return;
    }

    const TOutput output(path, true);
    std::string target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            output.FailErrno(errno);
        WriteReplacing(output, target, NewFileMode(), bytes);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        // The file the link names is replaced; the link stays a link. The
        // temporary file goes next to that file, so that the rename stays
        // within one file system.
        const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
        if (!resolved) {
            if (errno == ENOENT)
                output.Fail("refusing to write the image through a dangling symbolic link");
            output.FailErrno(errno);
        }
        target = resolved.get();
        if (::stat(target.c_str(), &st) != 0)
            output.FailErrno(errno);
    }
    output.RefuseUnlessWritable(st, -1);
    if (S_ISREG(st.st_mode))
        WriteReplacing(output, target, st.st_mode & 07777, bytes);
    else
        WriteThrough(output, target, bytes);
}

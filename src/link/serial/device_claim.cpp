#include "device_claim.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "device_link.h"
#include "link_messages.h"

namespace {

// /dev/tty: whatever terminal controls the process that opens it.
const dev_t kControllingTerminal = makedev(5, 0);

// The group that may open the device, to tell the user what to ask for.
std::string OwningGroupOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "dialout";
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return "dialout";
    return found->gr_name;
}

[[noreturn]] void ThrowOpenRefusal(int error, const std::string& path)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        throw TLinkError(TLinkErrorKind::NoSuchPort, kBadId);
    case EBUSY:  // another holder has set exclusive mode (TIOCEXCL)
        throw TLinkError(TLinkErrorKind::InUse, kAlreadyOpen);
    case EACCES:
        throw TLinkError(TLinkErrorKind::NoPermission, std::string(std::strerror(error)) + " (add your user to the group '" + OwningGroupOf(path) +
                                             "' and log in again)");
    default:
        throw TLinkError(TLinkErrorKind::Other, std::strerror(error));
    }
}

[[noreturn]] void ThrowNotASerialPort(std::string_view what)
{
    throw TLinkError(TLinkErrorKind::NotASerialLine, std::string(kNotASerialPort) + " (" + std::string(what) + ")");
}

// The character device a descriptor stands for. A descriptor opened through
// /dev/tty shows /dev/tty's own number whatever terminal it reaches; for a
// terminal the kernel tells the real one (TIOCGDEV, in its 32-bit encoding:
// minor bits 0-7 and 20-31, major bits 8-19).
std::optional<dev_t> CharDeviceOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return std::nullopt;
#ifdef TIOCGDEV
    unsigned int encoded = 0;
    if (::isatty(fd) && ::ioctl(fd, TIOCGDEV, &encoded) == 0)
        return makedev((encoded >> 8) & 0xFFFu, (encoded & 0xFFu) | ((encoded >> 12) & 0xFFF00u));
#endif
    return st.st_rdev;
}

// Opening the terminal the user types in as a port would put it into raw
// mode: Ctrl-C stops working, and the handshake's "US" and the sectors would
// be written to the screen for as long as the attempts last. So the device
// is refused when it is the controlling terminal or what standard input,
// output or error is connected to; told by its number, before it is opened.
void RefuseOwnTerminal(dev_t device)
{
    constexpr const char* kOwnTerminal = "the terminal this program runs in, not a serial port";
    const TUniqueFd controlling(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (controlling && (device == kControllingTerminal || CharDeviceOf(controlling.Get()) == device))
        throw TLinkError(TLinkErrorKind::NotASerialLine, kOwnTerminal);
    constexpr const char* kStandardNames[] = {"standard input", "standard output", "standard error"};
    for (int standard = 0; standard <= 2; ++standard) {
        if (CharDeviceOf(standard) != device)
            continue;
        if (::isatty(standard))
            throw TLinkError(TLinkErrorKind::NotASerialLine, kOwnTerminal);
        throw TLinkError(TLinkErrorKind::NotASerialLine, std::string("this program's ") + kStandardNames[standard] + ", " + kNotASerialPort);
    }
}

std::string_view KindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a file of no known kind";
}

#ifdef __linux__
// The slave sides of pseudo-terminals: Unix 98 ptys (/dev/pts/N, majors
// 136-143) and the old BSD ones (/dev/ttyp0, major 3). sysfs lists neither.
bool IsPseudoTerminal(dev_t device)
{
    const unsigned int number = major(device);
    return (number >= 136 && number <= 143) || number == 3;
}

// A terminal is a serial line when the kernel has a device behind it: a
// UART, a USB adapter. Virtual consoles, /dev/tty and /dev/console have
// none; /dev/null, a watchdog and the like are no terminal at all. Where
// sysfs is not mounted there is no telling, and the open decides.
void RefuseAllButSerialLines(dev_t device)
{
    const std::string byNumber =
        "/sys/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    struct stat st {};
    if (::stat("/sys/dev/char", &st) != 0)
        return;
    std::vector<char> target(4096);
    const ssize_t length = ::readlink(byNumber.c_str(), target.data(), target.size() - 1);
    if (length <= 0)
        ThrowNotASerialPort("a device that is no terminal");
    const std::string_view resolved(target.data(), static_cast<std::size_t>(length));
    const std::string name(resolved.substr(resolved.find_last_of('/') + 1));
    const std::string terminal = "/sys/class/tty/" + name;
    if (::stat(terminal.c_str(), &st) != 0)
        ThrowNotASerialPort("a device that is no terminal");
    if (::stat((terminal + "/device").c_str(), &st) != 0)
        ThrowNotASerialPort("a terminal without a serial line");
}
#endif

// The device behind `path`, once it has passed every check.
dev_t CheckedDevice(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        ThrowOpenRefusal(errno, path);
    if (!S_ISCHR(st.st_mode))
        ThrowNotASerialPort(KindOf(st.st_mode));
    RefuseOwnTerminal(st.st_rdev);
#ifdef __linux__
    if (!IsPseudoTerminal(st.st_rdev))
        RefuseAllButSerialLines(st.st_rdev);
#endif
    return st.st_rdev;
}

} // namespace

void CheckSerialDevice(const std::string& path)
{
    CheckedDevice(path);
}

// Claims the device for this port before QSerialPort touches it. QSerialPort's
// own guard is a lock file that it treats as stale after a while, and the
// exclusive mode it sets on the tty does not stop root (CI runs as root), so
// two ports on one device, in one process or two, would otherwise both open
// and reconfigure a line the other one is using. An flock on a descriptor of
// the device itself is released by the kernel however this process ends.
TUniqueFd ClaimDevice(const std::string& path)
{
    const dev_t device = CheckedDevice(path);
    TUniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0)
        ThrowOpenRefusal(errno, path);
    // The path may have been pointed elsewhere between the check and the
    // open (a by-id link of an adapter plugged out and in): only the device
    // that was checked is taken.
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != device)
        throw TLinkError(TLinkErrorKind::NoSuchPort, kBadId);
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw TLinkError(TLinkErrorKind::InUse, kAlreadyOpen);
        // A file system without flock support: the claim is only a courtesy.
    }
    return fd;
}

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
#include <vector>

#include "device_link.h"
#include "link_messages.h"

namespace {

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
        throw TLinkError(kBadId);
    case EBUSY:  // another holder has set exclusive mode (TIOCEXCL)
        throw TLinkError(kAlreadyOpen);
    case EACCES:
        throw TLinkError(std::string(std::strerror(error)) + ": " + path + " (add your user to the group '" +
                         OwningGroupOf(path) + "' and log in again)");
    default:
        throw TLinkError(std::string(std::strerror(error)) + ": " + path);
    }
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
// behind `fd` is refused when it is the controlling terminal or what standard
// input, output or error is connected to; checked before anything is set.
void RefuseOwnTerminal(int fd, const std::string& path)
{
    const std::optional<dev_t> device = CharDeviceOf(fd);
    if (!device)
        return;
    const std::string ownTerminal = path + " is the terminal this program runs in, not a serial port";
    const TUniqueFd controlling(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (controlling && CharDeviceOf(controlling.Get()) == device)
        throw TLinkError(ownTerminal);
    constexpr const char* kStandardNames[] = {"standard input", "standard output", "standard error"};
    for (int standard = 0; standard <= 2; ++standard) {
        if (CharDeviceOf(standard) != device)
            continue;
        if (::isatty(standard))
            throw TLinkError(ownTerminal);
        throw TLinkError(path + " is this program's " + kStandardNames[standard] + ", not a serial port");
    }
}

// Claims the device for this port before QSerialPort touches it. QSerialPort's
// own guard is a lock file that it treats as stale after a while, and the
// exclusive mode it sets on the tty does not stop root (CI runs as root), so
// two ports on one device, in one process or two, would otherwise both open
// and reconfigure a line the other one is using. An flock on a descriptor of
// the device itself is released by the kernel however this process ends.
} // namespace

TUniqueFd ClaimDevice(const std::string& path)
{
    TUniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0)
        ThrowOpenRefusal(errno, path);
    RefuseOwnTerminal(fd.Get(), path);
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw TLinkError(kAlreadyOpen);
        // A file system without flock support: the claim is only a courtesy.
    }
    return fd;
}


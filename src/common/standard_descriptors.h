// Standard input, output and error are open before anything else is.
//
// open() hands out the lowest free descriptor. A program started with one of
// 0, 1 or 2 closed (`prog >&-`, a careless daemon manager) would otherwise give
// that number to the next thing it opens: a serial port, a pseudo-terminal, a
// socket, a file. Every log line, error or progress bar meant for the user
// would then go into it; on a device line, the "K" in a log line reads as an
// acknowledgement. Each program calls this first thing in main, before Qt or
// any thread starts.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed; the
// ones that are open stay as they are. False when /dev/null cannot be opened:
// the program must then not go on, as the gap stays free for the next open().
inline bool EnsureStandardDescriptors() noexcept
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // Not close-on-exec: a program started from here inherits it, like any
        // standard descriptor. Taking the lowest free number, it lands on `fd`
        // (the lower ones are open by now); dup2 keeps that true regardless.
        const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (null < 0)
            return false;
        if (null != fd) {
            const bool moved = ::dup2(null, fd) == fd;
            ::close(null);
            if (!moved)
                return false;
        }
    }
    return true;
}

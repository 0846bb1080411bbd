/*
 * Asks the kernel about the standard descriptors afresh on each call, keeping no state.
 */
#include "terminal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int Fd(TStdStream stream)
{
    return stream == TStdStream::Out ? STDOUT_FILENO : STDERR_FILENO;
}

} // namespace

bool IsTerminal(TStdStream stream)
{
    return ::isatty(Fd(stream)) == 1;
}

bool ShareOneTerminal()
{
    struct stat out {};
    struct stat err {};
    // st_rdev is the terminal's own device number; st_dev would match for any two terminals under
    // /dev/pts.
    return IsTerminal(TStdStream::Out) && IsTerminal(TStdStream::Err) && ::fstat(STDOUT_FILENO, &out) == 0 &&
           ::fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

std::size_t TerminalColumns(std::size_t fallback)
{
    winsize size{};
    // A terminal whose size was never set reports 0 columns.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return fallback;
}

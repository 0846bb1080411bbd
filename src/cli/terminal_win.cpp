// A console is what a terminal is on Linux. Asked through the console API,
// not isatty(): the C runtime takes NUL for a terminal too.
#include "terminal.h"

#include <windows.h>

namespace {

HANDLE Handle(TStdStream stream)
{
    return ::GetStdHandle(stream == TStdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

} // namespace

bool IsTerminal(TStdStream stream)
{
    DWORD mode = 0;
    return ::GetConsoleMode(Handle(stream), &mode) != 0;
}

bool ShareOneTerminal()
{
    // A process has one console; both streams on a console are on that one.
    return IsTerminal(TStdStream::Out) && IsTerminal(TStdStream::Err);
}

std::size_t TerminalColumns(std::size_t fallback)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(Handle(TStdStream::Err), &info) && info.srWindow.Right > info.srWindow.Left)
        return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    return fallback;
}

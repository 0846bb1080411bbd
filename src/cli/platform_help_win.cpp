/*
 * Supplies the Windows help note as a raw literal: backslashes need no escaping, and the line
 * breaks are part of the text.
 */
#include "platform_help.h"

const char* PlatformHelpNote()
{
    return R"(
On Windows: ports are COM1 to COM9 by name, \\.\COM10 and up by device path;
--list-ports probes COM1 to COM50. Ctrl-C, Ctrl-Break and closing the console
act as SIGINT above (status 130); a logoff or shutdown as SIGTERM (143). The
station (--watch) and vessaro-devsim are Linux-only; --simulate runs here too
(its device lives inside the flasher).
)";
}

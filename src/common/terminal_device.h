// Terminals told by their device numbers, without opening them: opening a
// serial line already changes its lines, and opening somebody's terminal
// may make it ours. The one place that knows which numbers are which, for
// the device claim, the report and the image writer.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The slave side of a pseudo-terminal: Unix 98 ptys (/dev/pts/N, majors
// 136-143) and the old BSD ones (/dev/ttyp0, major 3).
bool IsPseudoTerminal(dev_t device);

// A terminal of any kind, by its Linux major: virtual consoles and serial
// ports (4), /dev/tty and the console (5), pseudo-terminals, USB serial
// adapters (166 ACM, 188 USB). Only for the wording of a refusal.
bool IsTerminalDevice(dev_t device);

// A device number in the kernel's 32-bit encoding (TIOCGDEV, tty_nr in
// /proc/PID/stat): minor bits 0-7 and 20-31, major bits 8-19.
dev_t DecodeKernelDevice(unsigned int encoded);

// A process that has `terminal` as its controlling terminal (a shell, an
// editor), found in /proc/*/stat; `except` is left out. nullopt when none
// is, or where /proc does not tell.
struct TTerminalUser {
    pid_t Pid = 0;
    std::string Name;   // /proc/PID/comm
};
std::optional<TTerminalUser> ControllingProcessOf(dev_t terminal, pid_t except = 0);

// The device claim (POSIX): before QSerialPort touches a device, the port
// checks what the path is, opens it once itself and takes an exclusive flock
// on it, so that two ports never share a line. A refusal is a TLinkError in
// the words the user sees; none of them names the path.
#pragma once

#include <string>

#include "unique_fd.h"

// Looks at `path` without opening it. Throws TLinkError when it does not
// exist ("ie_BadId - ..."), when it is the terminal this program runs in or
// one of its standard descriptors, and when it is no serial line: a serial
// line is a pseudo-terminal or, on Linux, a terminal with a device behind it
// (/sys/class/tty/NAME/device); a regular file, /dev/null, a virtual console
// or a watchdog is refused ("not a serial port (...)") before any open could
// have an effect on it.
void CheckSerialDevice(const std::string& path);

// Checks `path` as above, opens it (non-blocking, close-on-exec, never as a
// controlling terminal) and claims it. Throws TLinkError as the check does,
// and when the device is held by another port ("ie_Open - ...") or may not
// be opened (naming the group to ask for). The claim lasts as long as the
// returned descriptor; the kernel drops it however the process ends.
TUniqueFd ClaimDevice(const std::string& path);

// The group whose members may open the device at `path` (its group has read
// and write access), to tell a user who was refused what to ask for; empty
// when joining its group would not help (a crw------- device) or the group
// cannot be named.
std::string GroupThatMayOpen(const std::string& path);

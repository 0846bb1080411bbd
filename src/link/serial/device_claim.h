// The device claim (POSIX): before QSerialPort touches a device, the port
// opens it once itself, refuses it when it is the program's own terminal,
// and takes an exclusive flock on it, so that two ports never share a line.
// A refusal is a TLinkError in the words the user sees.
#pragma once

#include <string>

#include "unique_fd.h"

// Opens `path` (non-blocking, close-on-exec, never as a controlling
// terminal) and claims it. Throws TLinkError when the device does not exist
// ("ie_BadId - ..."), is held by another port ("ie_Open - ..."), may not be
// opened (naming the group to ask for), or is the terminal this program runs
// in or one of its standard descriptors. The claim lasts as long as the
// returned descriptor; the kernel drops it however the process ends.
TUniqueFd ClaimDevice(const std::string& path);

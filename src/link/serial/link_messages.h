// The messages of the serial link's errors that users and scripts know by
// their words; the claim and the port both give them. None names the port:
// the front end that shows one knows which port it asked for. Those of every
// port (a full output queue, a closed port) are in device_link.h.
#pragma once

#include "device_link.h"  // kNoPortChosen, which every port gives

inline constexpr const char* kBadId = "ie_BadId - Specified comport doesn't exist";
inline constexpr const char* kAlreadyOpen = "ie_Open - device already open";
// The words every refusal of a path that is no serial line contains.
inline constexpr const char* kNotASerialPort = "not a serial port";

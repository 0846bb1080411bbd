// The stable names of serial devices (/dev/serial/by-id, made by udev),
// looked up in one way for the port list, the station and the report.
#pragma once

#include <optional>
#include <string>

// /dev/serial/by-id, or what VESSARO_SERIAL_BY_ID names (for tests, which
// cannot make links there).
std::string SerialByIdFolder();

// The name under `folder` of the link that leads to the same device as
// `port` (the port's own name when it is such a link); nullopt when there
// is none. Links are looked at in name order; the first that fits counts.
std::optional<std::string> ByIdNameOf(const std::string& port, const std::string& folder = SerialByIdFolder());

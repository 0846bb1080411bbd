// Who holds a serial device, where Linux lets us see it: for the message
// that a port is already open ("held by minicom (pid 1234)").
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>

struct TDeviceHolder {
    pid_t Pid = 0;
    std::string Name;   // the program's name as the kernel keeps it (/proc/PID/comm)
};

// The folders where serial programs leave their UUCP-style lock files
// ("LCK..ttyUSB0" holding the holder's pid).
inline constexpr const char* kLockFolders[] = {"/var/lock", "/run/lock"};

// Looks, in this order, for a live process named in the device's lock file
// in `lockFolders`, for the process that holds an flock or a POSIX lock on
// it (/proc/locks; the claim of every TComPort is one), and for a process
// that has the device open (/proc/*/fd, where this user may look). nullopt
// when none is found.
std::optional<TDeviceHolder> FindDeviceHolder(const std::string& path,
                                              std::span<const char* const> lockFolders = kLockFolders);

// "minicom (pid 1234)".
std::string HolderText(const TDeviceHolder& holder);

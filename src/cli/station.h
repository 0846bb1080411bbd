// Station mode (--watch): every device that matches a pattern when the
// station starts, or that appears later, gets one upload as soon as it is
// there; the station goes on waiting for the next until it is told to end.
//
// Devices are found by events, not by polling: the nearest existing folder
// of each pattern's fixed part, and every folder that its wildcards lead
// through, are watched (re-armed as folders come, go or are renamed,
// /dev/serial/by-id among them), and every change there rescans all
// patterns.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli_options.h"

class TFirmwareImage;
class TConsole;
struct TReportFile;

// Runs the station until --max-uploads uploads have ended, a stop signal
// arrives or a record cannot be written. Returns the exit status: 0 when
// every upload confirmed its firmware (none at all included), 1 when one did
// not, 2 when a record could not be written. A signal while uploads run
// cancels them and sets `stopSignal`: the caller then ends the process by it.
int RunStation(const TCliOptions& options, const TFirmwareImage& image, const TReportFile& reportFile,
               TConsole& console, const sigset_t& stopSignals, int& argc, char** argv, int& stopSignal);

// A file as the kernel knows it: device number and inode.
struct TFileId {
    dev_t Dev = 0;
    ino_t Ino = 0;
    auto operator<=>(const TFileId&) const = default;
};

// One path that a pattern matched: its own identity (lstat) with, for a
// symbolic link, where it points, and the node it leads to. No timestamp
// takes part: udev touches an existing link on every event (`udevadm
// trigger`), and a device being uploaded to must stay the same device. A
// file system such as ext4 hands a removed link's inode to the next link
// made; made anew to another target it is another link all the same.
struct TPortMatch {
    std::string Path;   // as opened: a relative match starts with "./" or "../"
    TFileId Link;
    std::string Target; // the link's target, empty for a file that is no link
    TFileId Node;
};

// The paths that `patterns` (glob(3)) match now and that lead to something,
// each once, in the order of the patterns and then of the names. A relative
// match is given as "./NAME": the path the port opens is the one matched,
// never a name that the port's rule for bare names would look for in /dev.
std::vector<TPortMatch> ScanPatterns(const std::vector<std::string>& patterns);

// The folder to watch for `pattern`: the folder part before the first
// component with a wildcard, or the nearest of its parents that exists.
std::string WatchedFolderOf(const std::string& pattern);

// Every folder to watch for `pattern`: WatchedFolderOf(pattern), its parent
// (where a rename of it shows) and, for a
// pattern with wildcards before its last component ("/dev/hubs/*/tty*"),
// every existing folder that those components match ("/dev/hubs/a").
std::vector<std::string> WatchedFoldersOf(const std::string& pattern);

// The devices seen in the last scan. A device is one node, reached by one or
// more matched paths (two patterns, a by-id link and its /dev/ttyUSBn). It
// stays the same device while at least one of the paths it was seen by is
// still the same file; a device missing from a scan is forgotten, so the
// same node seen again later - or a link made anew to a reused pty - is a
// new device.
class TDeviceTable {
public:
    struct TChange {
        std::vector<std::uint64_t> Gone;
        std::vector<std::uint64_t> Appeared;
    };

    TChange Update(const std::vector<TPortMatch>& matches);
    bool Knows(std::uint64_t device) const { return Devices_.count(device) != 0; }
    // The path the device was first matched by: the one its upload opens.
    const std::string& PortOf(std::uint64_t device) const { return Devices_.at(device).Port; }
    const TFileId& NodeOf(std::uint64_t device) const { return Devices_.at(device).Node; }

private:
    struct TDevice {
        TFileId Node;
        std::set<std::tuple<std::string, TFileId, std::string>> Paths;
        std::string Port;
    };
    std::map<std::uint64_t, TDevice> Devices_;
    std::uint64_t Next_ = 1;
};

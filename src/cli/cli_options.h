// Command line of vessaro-flash: what to do, with which devices and which file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "devsim.h"

// One device to upload to: a serial port, a network port (socket://HOST:PORT,
// rfc2217://HOST:PORT), or a simulated device on a pty.
struct TTarget {
    bool Simulated = false;
    std::string Device;          // the port's path or network name; for a simulated device filled in when its pty exists
    TDevSimOptions Simulation;   // only for a simulated device
    std::string ShortName;       // prefix of its log lines when several devices run at once
};

struct TCliOptions {
    enum class TMode { Flash, Station, DumpImage, ListPorts, Help, Version };
    TMode Mode = TMode::Flash;
    std::vector<TTarget> Targets;
    std::string DumpPath;   // --dump-image OUT.bin
    std::string HexFile;
    bool Quiet = false;
    bool Verbose = false;   // every log line, also those a progress bar stands in for
    std::string ReportPath; // --report FILE: a JSON line per finished upload
    // Station mode (--watch): the glob patterns of device paths watched, a
    // second upload to a by-id name that confirmed already (--again), and
    // the number of finished uploads after which it ends (0: none).
    std::vector<std::string> WatchPatterns;
    bool Again = false;
    int MaxUploads = 0;
};

// Parses argv the getopt_long way (--opt=value and --opt value, options and
// operands in any order, "--" ends the options). Throws TUsageError; for an
// operand after a bare --simulate that is no file but reads as a scenario,
// one that asks "did you mean --simulate=4?".
TCliOptions ParseCommandLine(int argc, char** argv);

// One --simulate argument: the simulator's scenarios joined by "+" or ",";
// "ok" for a healthy device, and a bare number N for N devices with the same
// scenarios. Returns one entry per device. Throws TUsageError for an unknown
// or malformed scenario.
std::vector<TDevSimOptions> ParseSimulation(std::string_view scenarios);

// "/dev/ttyUSB1" -> "ttyUSB1", "/dev/pts/3" -> "pts/3",
// "/dev/serial/by-id/usb-FTDI_X-if00-port0" -> "usb-FTDI_X-if00-port0".
std::string ShortPortName(const std::string& device);

std::string HelpText();

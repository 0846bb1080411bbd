// The station (--watch) watches /dev for serial devices that appear; it is
// Linux-only. On Windows it says so and sends nothing.
#include "stop_signals.h"  // sigset_t, before station.h
#include "station.h"

#include "command_line.h"
#include "console.h"

int RunStation(const TCliOptions&, const TFirmwareImage&, const TReportFile&, TConsole& console, const sigset_t&,
               int&, char**, int&)
{
    console.Error("--watch (the flashing station) is available on Linux only");
    return kExitError;
}

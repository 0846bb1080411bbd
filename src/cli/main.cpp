// vessaro-flash: the SendFile command of the window, for scripts and
// production lines. See HelpText() for the command line.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "Hexfiletorom.h"
#include "cli_options.h"
#include "comport.h"
#include "console.h"
#include "dump_image.h"
#include "flash_run.h"
#include "signal_watcher.h"
#include "user_text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 2;

int DumpImage(const TCliOptions& options, TConsole& console)
{
    THexFileToInt image;
    try {
        image.LoadFile(options.HexFile);
        WarnIfNoEndOfFileRecord(image, options.HexFile, console);
        WriteImageFile(image, options.DumpPath);
    } catch (const std::exception& error) {
        console.Error(WithFullStop(error.what()));
        return kExitError;
    }
    return kExitOk;
}

int ListPorts(TConsole& console)
{
    // Tab-separated so that scripts can cut it; empty fields stay empty.
    std::string text;
    for (const auto& port : TComPort::AvailablePorts())
        text += port.Device + '\t' + port.Description + '\t' + port.ById + '\n';
    console.Print(text);
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    TConsole::TSettings plain;
    TCliOptions options;
    try {
        options = ParseCommandLine(argc, argv);
    } catch (const TUsageError& error) {
        TConsole(plain).Error(std::string(error.what()) + "\nTry 'vessaro-flash --help' for more information.");
        return kExitError;
    }

    try {
        switch (options.Mode) {
        case TCliOptions::TMode::Help:
            TConsole(plain).Print(HelpText());
            return kExitOk;
        case TCliOptions::TMode::Version:
            TConsole(plain).Print(VersionText());
            return kExitOk;
        case TCliOptions::TMode::DumpImage: {
            TConsole console(TConsole::ForThisProcess(options.Quiet));
            return DumpImage(options, console);
        }
        case TCliOptions::TMode::ListPorts: {
            TConsole console(plain);
            return ListPorts(console);
        }
        case TCliOptions::TMode::Flash:
            // Before any thread exists, so that every thread inherits the
            // mask and the signals reach nothing but the signalfd.
            BlockStopSignals();
            return RunFlash(options, argc, argv);
        }
    } catch (const std::exception& error) {
        TConsole(plain).Error(WithFullStop(error.what()));
    }
    return kExitError;
}

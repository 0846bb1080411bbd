// vessaro-flash: the SendFile command of the window, for scripts and
// production lines. See HelpText() for the command line.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "cli_options.h"
#include "command_line.h"
#include "program_name.h"
#include "comport.h"
#include "console.h"
#include "file_name.h"
#include "flash_run.h"
#include "image_writer.h"
#include "standard_descriptors.h"
#include "terminal.h"
#include "user_text.h"
#include "verdict.h"

namespace {


int DumpImage(const TCliOptions& options, TConsole& console)
{
    try {
        const TParsedImage loaded = LoadFirmwareFile(options.HexFile);
        WarnIfNoEndOfFileRecord(loaded, options.HexFile, console);
        // Written all the same: the image is what an upload would send from.
        WarnOfDataOutsideTheDeviceRange(loaded.Image, options.HexFile, console);
        WriteImageFile(options.DumpPath, loaded.Image.Bytes());
    } catch (const TImageWriteError& error) {
        console.Error(EscapeControls(error.Output()) + ": " + error.Reason());
        return kExitError;
    } catch (const std::exception& error) {
        console.Error(LoadErrorText(options.HexFile, error));
        return kExitError;
    }
    return kExitOk;
}

int ListPorts(TConsole& console)
{
    // Tab-separated so that scripts can cut it, a table for the eye on a
    // terminal. No port at all is no error, but an empty stdout alone would
    // leave a user at a terminal wondering.
    const std::vector<TPortInfo> ports = TComPort::AvailablePorts();
    if (ports.empty())
        console.Error(PortListHint(ports));
    else
        console.Print(PortListText(ports, IsTerminal(TStdStream::Out)));
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything is opened: no port, pty or file may become stdout.
    if (!EnsureStandardDescriptors()) {
        TConsole(TConsole::TSettings{}).Error("cannot open /dev/null for a closed standard descriptor");
        return kExitError;
    }

    TConsole::TSettings plain;
    TCliOptions options;
    try {
        options = ParseCommandLine(argc, argv);
    } catch (const TUsageError& error) {
        TConsole(plain).Error(std::string(error.what()) + "\n" + HelpHint(kProgram));
        return kExitError;
    }

    try {
        switch (options.Mode) {
        case TCliOptions::TMode::Help:
            TConsole(plain).Print(HelpText());
            return kExitOk;
        case TCliOptions::TMode::Version:
            TConsole(plain).Print(VersionText(kProgram));
            return kExitOk;
        case TCliOptions::TMode::DumpImage: {
            TConsole console(TConsole::ForThisProcess(options.Quiet, options.Verbose));
            return DumpImage(options, console);
        }
        case TCliOptions::TMode::ListPorts: {
            TConsole console(plain);
            return ListPorts(console);
        }
        case TCliOptions::TMode::Flash:
        case TCliOptions::TMode::Station:
            return RunFlash(options, argc, argv);
        }
    } catch (const std::exception& error) {
        TConsole(plain).Error(error.what());
    }
    return kExitError;
}

#include "flash_run.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "console.h"
#include "device_range.h"
#include "file_name.h"
#include "firmware_image.h"
#include "flash_job.h"
#include "image_error.h"
#include "image_file.h"
#include "intel_hex.h"
#include "signal_watcher.h"
#include "station.h"
#include "stop_signals.h"
#include "upload_report.h"
#include "user_text.h"
#include "wire_format.h"

namespace {

std::string SummaryTable(const std::vector<TTarget>& targets, const std::vector<std::unique_ptr<TFlashJob>>& jobs)
{
    std::vector<std::string> outcomes;
    std::size_t nameWidth = 4;
    std::size_t outcomeWidth = 7;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        outcomes.push_back(OutcomeText(jobs[i]->Outcome()));
        nameWidth = std::max(nameWidth, Utf8Length(EscapeControls(targets[i].ShortName)));
        outcomeWidth = std::max(outcomeWidth, Utf8Length(outcomes.back()));
    }
    // Built by appending: g++ 12 at -O3 takes "literal" + std::string for an overlapping copy (-Wrestrict).
    std::string table = "\n";
    table.append(PadRight("PORT", nameWidth + 2)).append(PadRight("OUTCOME", outcomeWidth + 2)).append("TIME\n");
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s",
                      std::chrono::duration<double>(jobs[i]->Outcome().Duration).count());
        table.append(PadRight(EscapeControls(targets[i].ShortName), nameWidth + 2))
            .append(PadRight(outcomes[i], outcomeWidth + 2))
            .append(seconds)
            .append("\n");
    }
    return table;
}

// 0 for a confirmed checksum, 1 for a device that failed, 2 for an error.
int ExitStatusOf(const TUploadOutcome& outcome)
{
    switch (outcome.Kind) {
    case TOutcome::Ok:
        return kExitOk;
    case TOutcome::NoContact:
    case TOutcome::SectorFailed:
    case TOutcome::ChecksumFailed:
        return kExitFailure;
    case TOutcome::PortError:
    case TOutcome::PortLost:
    case TOutcome::Cancelled:
    case TOutcome::Pending:
        break;
    }
    return kExitError;
}

// Runs contact and transfer on every target and returns the exit status. The
// simulated devices, the application object, the jobs and the ports live only
// in there. `stopSignal` gets the first stop signal that arrived, 0 for none.
int RunJobs(TCliOptions& options, const TFirmwareImage& image, const TReportFile& reportFile, TConsole& console,
            const sigset_t& stopSignals, int& argc, char** argv, int& stopSignal);

// The parser for a firmware file. One format today: Intel HEX, whatever the
// file's name. A second one goes in here by name (an option, or the
// extension: .s19/.srec, .bin), beside its parser in src/image.
TImageParser ImageParserFor(const std::string& /*fileName*/)
{
    return ParseIntelHex;
}

} // namespace

TParsedImage LoadFirmwareFile(const std::string& fileName, TSha256::TDigest* sha256)
{
    // The name as given on the command line (UTF-8 on Windows), opened by the
    // path that names it on this platform.
    return ReadImageFile(PathOfArgument(fileName), ImageParserFor(fileName), sha256);
}

std::string LoadErrorText(const std::string& fileName, const std::exception& error)
{
    if (const auto* fileError = dynamic_cast<const THexFileError*>(&error); fileError && fileError->SystemError() != 0)
        return EscapeControls(fileName) + ": " + std::strerror(fileError->SystemError());
    return error.what();
}

void WarnIfNoEndOfFileRecord(const TParsedImage& loaded, const std::string& fileName, TConsole& console)
{
    if (!loaded.EndOfFileRecord)
        console.Error(fileName + " has no end-of-file record; it may have been cut short");
}

TDeviceRangeCheck WarnOfDataOutsideTheDeviceRange(const TFirmwareImage& image, const std::string& fileName,
                                                  TConsole& console)
{
    TDeviceRangeCheck check = CheckDeviceRange(image);
    if (const std::string warning = OutsideRangeWarning(fileName, check); !warning.empty())
        console.Error(warning);
    return check;
}

int RunFlash(TCliOptions& options, int& argc, char** argv)
{
    TConsole::TSettings settings = TConsole::ForThisProcess(options.Quiet, options.Verbose);
    if (options.Mode == TCliOptions::TMode::Station)
        settings.LogLines = options.Verbose;
    TConsole console(settings);

    // Standard output carries the lines of the uploads and the summary: the
    // records would be mixed into them. A reader of records gets a file or
    // a FIFO of its own (--report >(jq ...)).
    if (options.ReportPath == "-") {
        console.Error("--report -: standard output carries the upload lines; give the records a file or a FIFO "
                      "of their own");
        return kExitError;
    }
    // A report that cannot be written is found out before anything is sent.
    if (!options.ReportPath.empty()) {
        try {
            TryReportFile(options.ReportPath);
        } catch (const std::system_error& error) {
            console.Error(error.what());
            return kExitError;
        }
        // Records appended to the firmware would change the file the next
        // upload reads.
        struct stat report {}, firmware {};
        if (::stat(options.ReportPath.c_str(), &report) == 0 && ::stat(options.HexFile.c_str(), &firmware) == 0 &&
            report.st_dev == firmware.st_dev && report.st_ino == firmware.st_ino) {
            console.Error(options.ReportPath + ": refusing to append the report to the HEX file " + options.HexFile);
            return kExitError;
        }
    }

    // The file first, exactly as the window does: nothing touches a port
    // unless the image loaded. The stop signals are not blocked yet: a signal
    // ends the load at once (a FIFO may keep it waiting for ever), and nothing
    // needs cleaning up.
    TParsedImage loaded;
    TSha256::TDigest digest{};
    try {
        loaded = LoadFirmwareFile(options.HexFile, options.ReportPath.empty() ? nullptr : &digest);
    } catch (const std::exception& error) {
        console.Error(LoadErrorText(options.HexFile, error));
        return kExitError;
    }
    const TFirmwareImage& image = loaded.Image;
    WarnIfNoEndOfFileRecord(loaded, options.HexFile, console);
    // A file with nothing in the range sent would upload erased flash, and
    // the device would confirm the checksum of that: no port is opened.
    if (!WarnOfDataOutsideTheDeviceRange(image, options.HexFile, console).AnyInside) {
        console.Error(NoDataInRangeMessage(options.HexFile));
        return kExitError;
    }

    // Blocked before the simulators' and the jobs' threads start.
    const TReportFile reportFile{options.HexFile, TSha256::Hex(digest), ImageChecksum(image)};

    TStopSignals stopSignals;
    int stopSignal = 0;
    const int status =
        options.Mode == TCliOptions::TMode::Station
            ? RunStation(options, image, reportFile, console, stopSignals.Blocked(), argc, argv, stopSignal)
            : RunJobs(options, image, reportFile, console, stopSignals.Blocked(), argc, argv, stopSignal);
    if (stopSignal != 0) {
        // Ports, ptys, threads and the application object are gone by now.
        stopSignals.EndProcessBy(stopSignal);
        return kExitSignalBase + stopSignal;
    }
    // Ended by its own status (an idle station's first stop signal among
    // them): a stop signal from now on changes nothing.
    stopSignals.KeepBlocked();
    return status;
}

namespace {

int RunJobs(TCliOptions& options, const TFirmwareImage& image, const TReportFile& reportFile, TConsole& console,
            const sigset_t& stopSignals, int& argc, char** argv, int& stopSignal)
{
    QCoreApplication app(argc, argv);
    const bool several = options.Targets.size() > 1;

    std::vector<std::unique_ptr<TFlashJob>> jobs;
    std::vector<std::string> progressNames;
    for (std::size_t i = 0; i < options.Targets.size(); ++i) {
        const auto& target = options.Targets[i];
        // Names as shown: no control character reaches the terminal.
        const std::string prefix = several ? EscapeControls(target.ShortName) : std::string();
        const std::string label = EscapeControls(target.Simulated ? target.ShortName : target.Device);
        jobs.push_back(std::make_unique<TFlashJob>(image, target.Simulated ? target.ShortName : target.Device, label,
                                                   prefix, i, console));
        // A simulated device lives in its job's link: no pty, no port.
        if (target.Simulated)
            jobs.back()->SetSimulation(target.Simulation);
        progressNames.push_back(prefix);
    }

    TSignalWatcher watcher(stopSignals, [&](int signal) {
        if (stopSignal == 0)
            stopSignal = signal;
        for (auto& job : jobs)
            job->Cancel();
    });

    // Each record is written as its upload ends, so that a crash later
    // loses none of those that ended before it.
    bool reportFailed = false;
    const std::string byIdFolder = SerialByIdFolder();
    std::size_t running = jobs.size();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        QObject::connect(jobs[i].get(), &QThread::finished, &app, [&, i] {
            if (!options.ReportPath.empty() && !reportFailed) {
                const auto& target = options.Targets[i];
                try {
                    AppendUploadRecord(options.ReportPath, reportFile, target.Simulated ? target.ShortName : target.Device,
                                       target.Simulated ? std::nullopt : ByIdNameOf(target.Device, byIdFolder),
                                       jobs[i]->Outcome(), QDateTime::currentDateTimeUtc());
                } catch (const std::system_error& error) {
                    console.Error(error.what());
                    reportFailed = true;
                }
            }
            if (--running == 0)
                QCoreApplication::quit();
        });
    }

    console.StartProgress(std::move(progressNames));
    for (auto& job : jobs)
        job->start();
    QCoreApplication::exec();
    for (auto& job : jobs)
        job->wait();
    console.EndProgress();

    // Each job has said where its upload stopped. After a signal the caller
    // ends the process by it, once all of this is gone.
    if (several)
        console.Print(SummaryTable(options.Targets, jobs));
    if (stopSignal != 0)
        return kExitError;

    // The worst of the devices' outcomes: an error outranks a device's failure.
    int status = reportFailed ? kExitError : kExitOk;
    for (const auto& job : jobs)
        status = std::max(status, ExitStatusOf(job->Outcome()));
    return status;
}

} // namespace

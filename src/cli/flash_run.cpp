#include "flash_run.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "Hexfiletorom.h"
#include "console.h"
#include "device_range.h"
#include "devsim.h"
#include "file_name.h"
#include "flash_job.h"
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
        nameWidth = std::max(nameWidth, Utf8Length(targets[i].ShortName));
        outcomeWidth = std::max(outcomeWidth, Utf8Length(outcomes.back()));
    }
    // Built by appending: g++ 12 at -O3 takes "literal" + std::string for an overlapping copy (-Wrestrict).
    std::string table = "\n";
    table.append(PadRight("PORT", nameWidth + 2)).append(PadRight("OUTCOME", outcomeWidth + 2)).append("TIME\n");
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s",
                      std::chrono::duration<double>(jobs[i]->Outcome().Duration).count());
        table.append(PadRight(targets[i].ShortName, nameWidth + 2))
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
int RunJobs(TCliOptions& options, const THexFileToInt& image, const TReportFile& reportFile, TConsole& console,
            const sigset_t& stopSignals, int& argc, char** argv, int& stopSignal);

} // namespace

void WarnIfNoEndOfFileRecord(const THexFileToInt& image, const std::string& fileName, TConsole& console)
{
    if (!image.HasEndOfFileRecord())
        console.Error(fileName + " has no end-of-file record; it may have been cut short");
}

TDeviceRangeCheck WarnOfDataOutsideTheDeviceRange(const THexFileToInt& image, const std::string& fileName,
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

    // A report that cannot be written is found out before anything is sent.
    if (!options.ReportPath.empty()) {
        try {
            TryReportFile(options.ReportPath);
        } catch (const std::system_error& error) {
            console.Error(WithFullStop(error.what()));
            return kExitError;
        }
        // Records appended to the firmware would change the file the next
        // upload reads.
        struct stat report {}, firmware {};
        if (::stat(options.ReportPath.c_str(), &report) == 0 && ::stat(options.HexFile.c_str(), &firmware) == 0 &&
            report.st_dev == firmware.st_dev && report.st_ino == firmware.st_ino) {
            console.Error(options.ReportPath + ": refusing to append the report to the HEX file " + options.HexFile +
                          ".");
            return kExitError;
        }
    }

    // The file first, exactly as the window does: nothing touches a port
    // unless the image loaded. The stop signals are not blocked yet: a signal
    // ends the load at once (a FIFO may keep it waiting for ever), and nothing
    // needs cleaning up.
    THexFileToInt image;
    TSha256::TDigest digest{};
    try {
        image.LoadFile(PathOfArgument(options.HexFile), options.ReportPath.empty() ? nullptr : &digest);
    } catch (const std::exception& error) {
        console.Error(WithFullStop(error.what()));
        return kExitError;
    }
    WarnIfNoEndOfFileRecord(image, options.HexFile, console);
    // A file with nothing in the range sent would upload erased flash, and
    // the device would confirm the checksum of that: no port is opened.
    if (!WarnOfDataOutsideTheDeviceRange(image, options.HexFile, console).AnyInside) {
        console.Error(NoDataInRangeMessage(options.HexFile));
        return kExitError;
    }

    // Blocked before the simulators' and the jobs' threads start.
    const TReportFile reportFile{options.HexFile, TSha256::Hex(digest), ImageChecksum(image)};

    const TStopSignals stopSignals;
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
    return status;
}

namespace {

int RunJobs(TCliOptions& options, const THexFileToInt& image, const TReportFile& reportFile, TConsole& console,
            const sigset_t& stopSignals, int& argc, char** argv, int& stopSignal)
{
    // The simulated devices' ptys; they outlive the jobs that use them.
    std::vector<std::unique_ptr<TDeviceSimulator>> simulators;
    try {
        for (auto& target : options.Targets) {
            if (!target.Simulated)
                continue;
            simulators.push_back(std::make_unique<TDeviceSimulator>(target.Simulation));
            target.Device = simulators.back()->SlavePath();
        }
    } catch (const std::exception& error) {
        console.Error(WithFullStop(std::string("Cannot start the simulated device: ") + error.what()));
        return kExitError;
    }

    QCoreApplication app(argc, argv);
    const bool several = options.Targets.size() > 1;

    std::vector<std::unique_ptr<TFlashJob>> jobs;
    std::vector<std::string> progressNames;
    for (std::size_t i = 0; i < options.Targets.size(); ++i) {
        const auto& target = options.Targets[i];
        const std::string prefix = several ? target.ShortName : std::string();
        const std::string label = target.Simulated ? target.ShortName : target.Device;
        jobs.push_back(std::make_unique<TFlashJob>(image, target.Device, label, prefix, i, console));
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
                    AppendReportLine(options.ReportPath,
                                     RecordLine(UploadRecord(reportFile, target.Simulated ? target.ShortName : target.Device,
                                                             target.Simulated ? std::nullopt : ByIdNameOf(target.Device, byIdFolder),
                                                             jobs[i]->Outcome(), QDateTime::currentDateTimeUtc())));
                } catch (const std::system_error& error) {
                    console.Error(WithFullStop(error.what()));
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

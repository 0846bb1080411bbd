#include "station.h"

#include <glob.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFileSystemWatcher>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "Hexfiletorom.h"
#include "console.h"
#include "device_claim.h"
#include "device_link.h"
#include "flash_job.h"
#include "flash_run.h"
#include "link_messages.h"
#include "signal_watcher.h"
#include "upload_report.h"
#include "user_text.h"
#include "verdict.h"

namespace {

using TClock = std::chrono::steady_clock;

// udev gives a fresh port its group a moment after the node appears, and a
// modem manager may hold it briefly to probe it: such refusals are tried
// again for a while before they count.
constexpr std::chrono::seconds kSettleTime{5};
constexpr std::chrono::milliseconds kSettleRetry{500};
// Folders re-armed and rescanned until the set watched stays the same; a
// folder that keeps coming and going is caught by its next event anyway.
constexpr int kMaxRearms = 8;

bool IsWildcardComponent(std::string_view component)
{
    return component.find_first_of("*?[") != std::string_view::npos;
}

// A port that is there but not yet ours to open.
bool MaySettle(const TUploadOutcome& outcome)
{
    return outcome.Kind == TOutcome::PortError &&
           (outcome.ErrorKind == TLinkErrorKind::InUse || outcome.ErrorKind == TLinkErrorKind::NoPermission);
}

std::string Seconds(std::chrono::milliseconds duration)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
    return text;
}

class TStation : public QObject {
public:
    TStation(const TCliOptions& options, const THexFileToInt& image, const TReportFile& reportFile,
             TConsole& console)
        : Options_(options), Image_(image), ReportFile_(reportFile), Console_(console), ByIdFolder_(SerialByIdFolder())
    {
        RescanTimer_.setSingleShot(true);
        RescanTimer_.setInterval(0);
        connect(&RescanTimer_, &QTimer::timeout, this, [this] { Rescan(); });
        // Several changes in a row (a link and its folder) make one rescan.
        connect(&Watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { RescanTimer_.start(); });
    }

    ~TStation() override
    {
        for (auto& [id, upload] : Uploads_)
            if (upload.Job)
                upload.Job->Cancel();
    }

    TStation(const TStation&) = delete;
    TStation& operator=(const TStation&) = delete;

    void Start() { Rescan(); }

    // A stop signal: while idle the station ends with its summary; uploads
    // that run are cancelled, and the process then ends by the signal.
    void Stop(int signal)
    {
        if (Ended_)
            return;
        if (Uploads_.empty()) {
            End();
            return;
        }
        if (StopSignal_ == 0)
            StopSignal_ = signal;
        Stopping_ = true;
        std::vector<std::uint64_t> waiting;
        for (auto& [id, upload] : Uploads_) {
            if (upload.Job)
                upload.Job->Cancel();
            else
                waiting.push_back(id);
        }
        // Between two tries of a fresh port nothing was sent.
        for (const std::uint64_t id : waiting) {
            TUploadOutcome cancelled = Uploads_.at(id).LastOutcome;
            cancelled.Kind = TOutcome::Cancelled;
            cancelled.Sector = 0;
            cancelled.BytesSent = 0;
            Finish(id, cancelled);
        }
    }

    int StopSignal() const { return StopSignal_; }

    int ExitStatus() const
    {
        if (ReportFailed_)
            return kExitError;
        return Confirmed_ == Finished_ ? kExitOk : kExitFailure;
    }

private:
    // One upload: from the device's appearance to its outcome, over the
    // tries a fresh port may need.
    struct TUpload {
        std::uint64_t Device = 0;
        std::string Port;
        std::optional<std::string> ById;
        std::size_t Slot = 0;
        TClock::time_point Appeared;
        std::unique_ptr<TFlashJob> Job;   // the try that runs; none between tries
        TUploadOutcome LastOutcome;
    };

    bool Rearm()
    {
        std::set<QString> wanted;
        for (const auto& pattern : Options_.WatchPatterns)
            wanted.insert(QString::fromStdString(WatchedFolderOf(pattern)));
        const QStringList current = Watcher_.directories();
        bool changed = false;
        for (const QString& folder : current) {
            if (wanted.count(folder) == 0) {
                Watcher_.removePath(folder);
                changed = true;
            }
        }
        for (const QString& folder : wanted) {
            if (!current.contains(folder)) {
                // A folder gone again before it is watched is found by the next round.
                Watcher_.addPath(folder);
                changed = true;
            }
        }
        return changed;
    }

    void Rescan()
    {
        // Folders may have appeared between the event and now: watch the
        // new ones, and scan once more so that nothing made meanwhile is missed.
        for (int round = 0; round < kMaxRearms && Rearm(); ++round) {
        }
        const TDeviceTable::TChange change = Table_.Update(ScanPatterns(Options_.WatchPatterns));
        for (const std::uint64_t device : change.Appeared)
            Appeared(device);
        SayWaitingIfIdle();
    }

    void Appeared(std::uint64_t device)
    {
        if (Ended_ || Stopping_ || (Options_.MaxUploads > 0 && Started_ >= Options_.MaxUploads))
            return;
        const std::string& port = Table_.PortOf(device);
        try {
            CheckSerialDevice(port);
        } catch (const TLinkError& error) {
            // Said once: the same path is not looked at again while it stays.
            if (error.Kind() != TLinkErrorKind::NoSuchPort)
                Console_.Error(port + ": " + WithFullStop(error.what()));
            return;
        }
        std::optional<std::string> byId = ByIdNameOf(port, ByIdFolder_);
        if (byId && !Options_.Again && FlashedByIds_.count(*byId) != 0) {
            Console_.Error("already flashed: " + *byId);
            return;
        }

        ++Started_;
        Waiting_ = false;
        const std::uint64_t id = NextUpload_++;
        TUpload& upload = Uploads_[id];
        upload.Device = device;
        upload.Port = port;
        upload.ById = std::move(byId);
        upload.Appeared = TClock::now();
        upload.Slot = Console_.AddProgress(ShortPortName(port));
        Try(id);
    }

    // Callbacks name an upload by its number: one that has finished meanwhile
    // (a signal between two tries) is simply no longer there.
    void Try(std::uint64_t id)
    {
        TUpload& upload = Uploads_.at(id);
        upload.Job = std::make_unique<TFlashJob>(Image_, upload.Port, upload.Port, ShortPortName(upload.Port),
                                                 upload.Slot, Console_);
        upload.Job->SetReportsOutcome(false);
        connect(upload.Job.get(), &QThread::finished, this, [this, id] { TryEnded(id); });
        upload.Job->start();
    }

    void TryEnded(std::uint64_t id)
    {
        const auto it = Uploads_.find(id);
        if (it == Uploads_.end() || !it->second.Job)
            return;
        TUpload& upload = it->second;
        upload.Job->wait();
        upload.LastOutcome = upload.Job->Outcome();
        upload.Job.reset();
        if (MaySettle(upload.LastOutcome) && !Stopping_ && Table_.Knows(upload.Device) &&
            TClock::now() - upload.Appeared < kSettleTime) {
            QTimer::singleShot(kSettleRetry, this, [this, id] { RetryUpload(id); });
            return;
        }
        Finish(id, upload.LastOutcome);
    }

    void RetryUpload(std::uint64_t id)
    {
        const auto it = Uploads_.find(id);
        if (it == Uploads_.end())
            return;
        TUpload& upload = it->second;
        if (Stopping_ || !Table_.Knows(upload.Device)) {
            Finish(id, upload.LastOutcome);
            return;
        }
        if (!upload.ById)
            upload.ById = ByIdNameOf(upload.Port, ByIdFolder_);
        Try(id);
    }

    void Finish(std::uint64_t id, TUploadOutcome outcome)
    {
        const TUpload& upload = Uploads_.at(id);
        ++Finished_;
        if (outcome.Kind == TOutcome::Ok) {
            ++Confirmed_;
            if (upload.ById)
                FlashedByIds_.insert(*upload.ById);
        }
        Console_.RemoveProgress(upload.Slot);

        if (outcome.Kind != TOutcome::Ok || !Console_.Quiet()) {
            std::vector<std::string> lines = {upload.Port + ": " + VerdictText(outcome)};
            if (outcome.Kind == TOutcome::PortError)
                if (std::string hint = PortErrorHint(upload.Port, outcome); !hint.empty())
                    lines.push_back(std::move(hint));
            Console_.Errors(lines);
        }
        const QDateTime end = QDateTime::currentDateTime();
        std::string line = end.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
        line.append("  ").append(upload.Port).append("  ").append(upload.ById.value_or("-"));
        line.append("  ").append(OutcomeText(outcome)).append("  ").append(Seconds(outcome.Duration)).append("\n");
        Console_.Print(line);

        if (!Options_.ReportPath.empty() && !ReportFailed_) {
            try {
                AppendReportLine(Options_.ReportPath,
                                 RecordLine(UploadRecord(ReportFile_, upload.Port, upload.ById, outcome, end)));
            } catch (const std::system_error& error) {
                // Uploads that run may finish; no new one starts.
                Console_.Error(WithFullStop(error.what()));
                ReportFailed_ = true;
                Stopping_ = true;
            }
        }

        Uploads_.erase(id);
        if (Uploads_.empty() &&
            (Stopping_ || (Options_.MaxUploads > 0 && Finished_ >= Options_.MaxUploads)))
            End();
        else
            SayWaitingIfIdle();
    }

    void SayWaitingIfIdle()
    {
        if (Ended_ || Waiting_ || !Uploads_.empty() || Stopping_)
            return;
        Waiting_ = true;
        if (Console_.Quiet())
            return;
        std::string text = "waiting for devices matching ";
        for (std::size_t i = 0; i < Options_.WatchPatterns.size(); ++i)
            text.append(i == 0 ? "'" : ", '").append(Options_.WatchPatterns[i]).append("'");
        Console_.Error(text);
    }

    void End()
    {
        Ended_ = true;
        const int failed = Finished_ - Confirmed_;
        Console_.Error(std::to_string(Finished_) + (Finished_ == 1 ? " upload: " : " uploads: ") +
                       std::to_string(Confirmed_) + " confirmed, " + std::to_string(failed) + " failed");
        // Queued: the loop may not be running yet.
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    }

    const TCliOptions& Options_;
    const THexFileToInt& Image_;
    const TReportFile& ReportFile_;
    TConsole& Console_;
    const std::string ByIdFolder_;

    QFileSystemWatcher Watcher_;
    QTimer RescanTimer_;
    TDeviceTable Table_;
    std::map<std::uint64_t, TUpload> Uploads_;
    std::uint64_t NextUpload_ = 1;
    std::set<std::string> FlashedByIds_;

    int Started_ = 0;
    int Finished_ = 0;
    int Confirmed_ = 0;
    bool Stopping_ = false;
    bool ReportFailed_ = false;
    bool Waiting_ = false;
    bool Ended_ = false;
    int StopSignal_ = 0;
};

} // namespace

std::string WatchedFolderOf(const std::string& pattern)
{
    namespace fs = std::filesystem;
    // The components before the first with a wildcard; for a pattern
    // without any, its folder.
    fs::path folder;
    const fs::path whole(pattern);
    std::vector<fs::path> parts(whole.begin(), whole.end());
    std::size_t fixed = 0;
    while (fixed < parts.size() && !IsWildcardComponent(parts[fixed].string()))
        ++fixed;
    if (fixed == parts.size() && fixed > 0)
        --fixed;
    for (std::size_t i = 0; i < fixed; ++i)
        folder /= parts[i];
    std::error_code ec;
    folder = fs::absolute(folder.empty() ? fs::path(".") : folder, ec).lexically_normal();
    while (!fs::is_directory(folder, ec) && folder.has_relative_path())
        folder = folder.parent_path();
    std::string text = folder.string();
    // lexically_normal keeps a trailing separator of "/tmp/x/"; the watcher
    // names folders without one.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::vector<TPortMatch> ScanPatterns(const std::vector<std::string>& patterns)
{
    std::vector<TPortMatch> matches;
    std::set<std::string> seen;
    for (const auto& pattern : patterns) {
        glob_t found{};
        if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
            for (std::size_t i = 0; i < found.gl_pathc; ++i) {
                const std::string path = found.gl_pathv[i];
                struct stat link {};
                struct stat node {};
                // A dangling link is no device (yet).
                if (!seen.insert(path).second || ::lstat(path.c_str(), &link) != 0 || ::stat(path.c_str(), &node) != 0)
                    continue;
                // A device node's ctime changes as udev sets its group: only
                // a link's tells when it was made.
                const std::int64_t made =
                    S_ISLNK(link.st_mode) ? std::int64_t{link.st_ctim.tv_sec} * 1'000'000'000 + link.st_ctim.tv_nsec : 0;
                matches.push_back({path, {link.st_dev, link.st_ino, made}, {node.st_dev, node.st_ino, 0}});
            }
        }
        ::globfree(&found);
    }
    return matches;
}

TDeviceTable::TChange TDeviceTable::Update(const std::vector<TPortMatch>& matches)
{
    // The matches by node, in the order first seen.
    std::vector<std::pair<TFileId, std::vector<const TPortMatch*>>> nodes;
    for (const auto& match : matches) {
        auto it = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.first == match.Node; });
        if (it == nodes.end())
            nodes.push_back({match.Node, {&match}});
        else
            it->second.push_back(&match);
    }

    TChange change;
    std::vector<bool> claimed(nodes.size(), false);
    for (auto it = Devices_.begin(); it != Devices_.end();) {
        TDevice& device = it->second;
        bool stays = false;
        for (std::size_t i = 0; i < nodes.size() && !stays; ++i) {
            if (claimed[i] || nodes[i].first != device.Node)
                continue;
            for (const TPortMatch* match : nodes[i].second)
                stays = stays || device.Paths.count({match->Path, match->Link}) != 0;
            if (stays) {
                claimed[i] = true;
                device.Paths.clear();
                for (const TPortMatch* match : nodes[i].second)
                    device.Paths.insert({match->Path, match->Link});
            }
        }
        if (stays) {
            ++it;
        } else {
            change.Gone.push_back(it->first);
            it = Devices_.erase(it);
        }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (claimed[i])
            continue;
        TDevice device;
        device.Node = nodes[i].first;
        for (const TPortMatch* match : nodes[i].second)
            device.Paths.insert({match->Path, match->Link});
        device.Port = nodes[i].second.front()->Path;
        change.Appeared.push_back(Next_);
        Devices_.emplace(Next_++, std::move(device));
    }
    return change;
}

int RunStation(const TCliOptions& options, const THexFileToInt& image, const TReportFile& reportFile,
               TConsole& console, const sigset_t& stopSignals, int& argc, char** argv, int& stopSignal)
{
    QCoreApplication app(argc, argv);
    TStation station(options, image, reportFile, console);
    TSignalWatcher watcher(stopSignals, [&station](int signal) { station.Stop(signal); });
    station.Start();
    QCoreApplication::exec();
    stopSignal = station.StopSignal();
    return stopSignal != 0 ? kExitError : station.ExitStatus();
}

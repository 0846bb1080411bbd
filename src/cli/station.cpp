#include "station.h"

#include <dirent.h>
#include <glob.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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

#include "firmware_image.h"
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
// A device that resets after its upload is back within a second or two; an
// operator who swaps boards takes longer.
constexpr std::chrono::seconds kResetWindow{2};
// Folders re-armed and rescanned until the set watched stays the same; a
// folder that keeps coming and going is caught by its next event anyway.
constexpr int kMaxRearms = 8;

bool IsWildcardComponent(std::string_view component)
{
    return component.find_first_of("*?[") != std::string_view::npos;
}

// Where a device is plugged in: its device's folder in sysfs (for a USB
// serial adapter the interface on its hub port, "/sys/devices/.../1-2:1.0"),
// the same for a board that resets and comes back on that port. Empty where
// the kernel keeps none (a pseudo-terminal) or sysfs is not there.
std::string UsbLocationOf(const std::string& port)
{
    struct stat st {};
    if (::stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return {};
    std::error_code ec;
    const auto location = std::filesystem::canonical(
        "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "/device", ec);
    return ec ? std::string() : location.string();
}

// Descriptors: an upload holds about four while it runs (its thread's
// event loop, the claim, the port, a lock file) and a few for moments (the
// holder's lookup, the terminal checks); the station's own loop needs some
// for rescans, terminal checks and records. A device that would leave less
// than that gets a port error instead of an upload, rather than the event
// loop aborting the process when it cannot make its wake-up descriptor.
constexpr long kDescriptorsPerUpload = 6;
constexpr long kDescriptorsReserved = 8;

// Why no further upload may start now, or empty: too few descriptors left
// under the soft limit (`ulimit -n`).
std::string DescriptorShortage()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return {};
    long open = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++open;
    if (ec || open == 0)
        return {};
    const long max = static_cast<long>(limit.rlim_cur);
    if (max - open >= kDescriptorsPerUpload + kDescriptorsReserved)
        return {};
    return "too many open files for another port: " + std::to_string(open) + " of the " + std::to_string(max) +
           " descriptors this process may have (ulimit -n) are in use";
}

// A port that is there but not yet ours to open.
bool MaySettle(const TUploadOutcome& outcome)
{
    return outcome.Kind == TOutcome::PortError &&
           (outcome.ErrorKind == TLinkErrorKind::InUse || outcome.ErrorKind == TLinkErrorKind::NoPermission);
}

// A port's name without a folder ("ttyUSB0", "sub/tty0") is looked for in
// /dev: a relative match is handed on with "./" in front.
std::string OpenedPathOf(const std::string& matched)
{
    if (matched.starts_with('/') || matched.starts_with("./") || matched.starts_with("../"))
        return matched;
    return "./" + matched;
}

std::string Seconds(std::chrono::milliseconds duration)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
    return text;
}

class TStation : public QObject {
public:
    TStation(const TCliOptions& options, const TFirmwareImage& image, const TReportFile& reportFile,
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
        if (ReportFailed_ || WatchFailed_)
            return kExitError;
        return Confirmed_ == Finished_ ? kExitOk : kExitFailure;
    }

private:
    // One upload: from the device's appearance to its outcome, over the
    // tries a fresh port may need.
    struct TUpload {
        std::uint64_t Device = 0;
        TFileId Node;
        std::string Port;
        std::string Location;
        std::optional<std::string> ById;
        std::size_t Slot = 0;
        TClock::time_point Appeared;
        std::unique_ptr<TFlashJob> Job;   // the try that runs; none between tries
        TUploadOutcome LastOutcome;
    };

    // Watches every folder the patterns need (WatchedFoldersOf), each as
    // the folder that its path leads to now: one renamed away, or removed
    // and made again, is watched anew. Returns whether anything changed.
    bool Rearm()
    {
        std::set<std::string> wanted;
        // The folders of the patterns' fixed parts; a level below a wildcard
        // or a parent that may not be read is only a place not looked into.
        std::set<std::string> needed;
        for (const auto& pattern : Options_.WatchPatterns) {
            needed.insert(WatchedFolderOf(pattern));
            for (std::string& folder : WatchedFoldersOf(pattern))
                wanted.insert(std::move(folder));
        }
        bool changed = false;
        for (const QString& watched : Watcher_.directories()) {
            const std::string folder = watched.toStdString();
            const auto it = WatchedIds_.find(folder);
            if (wanted.count(folder) == 0 || it == WatchedIds_.end() || IdOf(folder) != it->second) {
                Watcher_.removePath(watched);
                WatchedIds_.erase(folder);
                changed = true;
            }
        }
        const QStringList current = Watcher_.directories();
        for (const std::string& folder : wanted) {
            const QString path = QString::fromStdString(folder);
            if (current.contains(path))
                continue;
            // A folder we may not read would be watched in vain.
            const std::unique_ptr<DIR, int (*)(DIR*)> readable(::opendir(folder.c_str()), &::closedir);
            if (!readable) {
                if ((errno == EACCES || errno == EPERM) && needed.count(folder) != 0)
                    FailWatch(folder + ": cannot watch the folder: " + std::strerror(errno));
                // Gone again before it is watched: found by the next round.
                continue;
            }
            const std::optional<TFileId> id = IdOf(folder);
            if (id && Watcher_.addPath(path)) {
                WatchedIds_[folder] = *id;
                changed = true;
            }
        }
        return changed;
    }

    static std::optional<TFileId> IdOf(const std::string& folder)
    {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0)
            return std::nullopt;
        return TFileId{st.st_dev, st.st_ino};
    }

    // A folder that cannot be watched: said once; the station takes no new
    // upload and ends with status 2 once those that run have finished.
    void FailWatch(const std::string& message)
    {
        if (WatchFailed_)
            return;
        WatchFailed_ = true;
        Console_.Error(message);
        Stopping_ = true;
        if (Uploads_.empty() && !Ended_)
            End();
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
                Console_.Error(EscapeControls(port) + ": " + LinkErrorWords(error.Kind(), error.Reason()));
            return;
        }
        // One upload per device: a node being uploaded to is not started
        // again, whatever another path to it does meanwhile.
        const TFileId node = Table_.NodeOf(device);
        for (const auto& [id, upload] : Uploads_)
            if (upload.Node == node)
                return;
        std::optional<std::string> byId = ByIdNameOf(port, ByIdFolder_);
        if (byId && !Options_.Again && IsResetAfterFlashing(*byId, port)) {
            Console_.Error("already flashed: " + EscapeControls(*byId));
            return;
        }

        ++Started_;
        Waiting_ = false;
        const std::uint64_t id = NextUpload_++;
        TUpload& upload = Uploads_[id];
        upload.Device = device;
        upload.Node = node;
        upload.Port = port;
        // Taken now: a device that resets after its upload may be gone by its end.
        upload.Location = UsbLocationOf(port);
        upload.ById = std::move(byId);
        upload.Appeared = TClock::now();
        upload.Slot = Console_.AddProgress(EscapeControls(ShortPortName(port)));
        Try(id);
    }

    // A by-id name that confirmed its firmware comes back at the same USB
    // location within kResetWindow of the upload's end: the device reset
    // after flashing. Later, or elsewhere, it is another board whose USB
    // chip has no serial number of its own (all such boards share a name).
    // A device that keeps resetting stays flashed for as long as it comes
    // back within the window each time.
    bool IsResetAfterFlashing(const std::string& byId, const std::string& port)
    {
        const auto it = FlashedByIds_.find(byId);
        if (it == FlashedByIds_.end())
            return false;
        const TClock::time_point now = TClock::now();
        if (now - it->second.End > kResetWindow || UsbLocationOf(port) != it->second.Location)
            return false;
        it->second.End = now;
        return true;
    }

    // Callbacks name an upload by its number: one that has finished meanwhile
    // (a signal between two tries) is simply no longer there.
    void Try(std::uint64_t id)
    {
        TUpload& upload = Uploads_.at(id);
        if (std::string shortage = DescriptorShortage(); !shortage.empty()) {
            Refuse(id, std::move(shortage));
            return;
        }
        upload.Job = std::make_unique<TFlashJob>(Image_, upload.Port, EscapeControls(upload.Port),
                                                 EscapeControls(ShortPortName(upload.Port)), upload.Slot, Console_);
        upload.Job->SetReportsOutcome(false);
        connect(upload.Job.get(), &QThread::finished, this, [this, id] { TryEnded(id); });
        upload.Job->start();
        // No thread to be had (a limit on processes or memory): the upload
        // never ran, and the device gets its record all the same.
        if (!upload.Job->isRunning() && !upload.Job->isFinished()) {
            upload.Job.reset();
            Refuse(id, "cannot start a thread for the upload (ulimit -u, or memory)");
        }
    }

    // An upload that could not start: a port error, the device untouched.
    void Refuse(std::uint64_t id, std::string why)
    {
        TUploadOutcome refused = Uploads_.at(id).LastOutcome;
        refused.Kind = TOutcome::PortError;
        refused.Sector = 0;
        refused.BytesSent = 0;
        refused.Error = std::move(why);
        Finish(id, refused);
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
                FlashedByIds_[*upload.ById] = {TClock::now(), upload.Location};
        }
        Console_.RemoveProgress(upload.Slot);

        if (const auto lines = UploadEndLines(upload.Port, EscapeControls(upload.Port), outcome, Console_.Quiet(), TRetry::Replug);
            !lines.empty())
            Console_.Errors(lines);
        const QDateTime end = QDateTime::currentDateTime();
        std::string line = end.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
        line.append("  ").append(EscapeControls(upload.Port)).append("  ").append(EscapeControls(upload.ById.value_or("-")));
        line.append("  ").append(OutcomeText(outcome)).append("  ").append(Seconds(outcome.Duration)).append("\n");
        // The record first: whoever reads the line may count on the record.
        if (!Options_.ReportPath.empty() && !ReportFailed_) {
            try {
                AppendUploadRecord(Options_.ReportPath, ReportFile_, upload.Port, upload.ById, outcome, end);
            } catch (const std::system_error& error) {
                // Uploads that run may finish; no new one starts.
                Console_.Error(error.what());
                ReportFailed_ = true;
                Stopping_ = true;
            }
        }
        Console_.Print(line);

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
            text.append(i == 0 ? "'" : ", '").append(EscapeControls(Options_.WatchPatterns[i])).append("'");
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
    const TFirmwareImage& Image_;
    const TReportFile& ReportFile_;
    TConsole& Console_;
    const std::string ByIdFolder_;

    QFileSystemWatcher Watcher_;
    std::map<std::string, TFileId> WatchedIds_;
    QTimer RescanTimer_;
    TDeviceTable Table_;
    std::map<std::uint64_t, TUpload> Uploads_;
    std::uint64_t NextUpload_ = 1;
    struct TFlashed {
        TClock::time_point End;
        std::string Location;
    };
    std::map<std::string, TFlashed> FlashedByIds_;

    int Started_ = 0;
    int Finished_ = 0;
    int Confirmed_ = 0;
    bool Stopping_ = false;
    bool ReportFailed_ = false;
    bool WatchFailed_ = false;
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

std::vector<std::string> WatchedFoldersOf(const std::string& pattern)
{
    namespace fs = std::filesystem;
    std::vector<std::string> folders = {WatchedFolderOf(pattern)};
    // Its parent too: a folder renamed away tells only its parent (the
    // file system watcher does not report a watched folder's own move).
    if (const fs::path parent = fs::path(folders.front()).parent_path(); parent != folders.front() && !parent.empty())
        folders.push_back(parent.string());
    const fs::path whole(pattern);
    const std::vector<fs::path> parts(whole.begin(), whole.end());
    std::size_t fixed = 0;
    while (fixed < parts.size() && !IsWildcardComponent(parts[fixed].string()))
        ++fixed;
    // Each level from the first wildcard down to the last component's
    // folder: every folder there that the pattern can lead through.
    fs::path prefix;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix /= parts[i];
        if (i < fixed)
            continue;
        glob_t found{};
        if (::glob(prefix.c_str(), GLOB_ONLYDIR, nullptr, &found) == 0) {
            for (std::size_t k = 0; k < found.gl_pathc; ++k) {
                std::error_code ec;
                const fs::path folder = fs::absolute(found.gl_pathv[k], ec).lexically_normal();
                if (!ec && fs::is_directory(folder, ec)) {
                    std::string text = folder.string();
                    while (text.size() > 1 && text.back() == '/')
                        text.pop_back();
                    folders.push_back(std::move(text));
                }
            }
        }
        ::globfree(&found);
    }
    return folders;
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
                std::string target;
                if (S_ISLNK(link.st_mode)) {
                    std::error_code ec;
                    target = std::filesystem::read_symlink(path, ec).string();
                }
                matches.push_back({OpenedPathOf(path), {link.st_dev, link.st_ino}, std::move(target),
                                   {node.st_dev, node.st_ino}});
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
                stays = stays || device.Paths.count({match->Path, match->Link, match->Target}) != 0;
            if (stays) {
                claimed[i] = true;
                device.Paths.clear();
                for (const TPortMatch* match : nodes[i].second)
                    device.Paths.insert({match->Path, match->Link, match->Target});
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
            device.Paths.insert({match->Path, match->Link, match->Target});
        device.Port = nodes[i].second.front()->Path;
        change.Appeared.push_back(Next_);
        Devices_.emplace(Next_++, std::move(device));
    }
    return change;
}

int RunStation(const TCliOptions& options, const TFirmwareImage& image, const TReportFile& reportFile,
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

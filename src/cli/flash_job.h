// One device's upload on a thread of its own: its own port (serial or
// network, by the name given), its own TDeviceProtocol and its own event
// loop, so that a slow, failing or unplugged device holds up nobody else. Only the loaded image is shared,
// and nobody writes to it while the jobs run.
#pragma once

#include <QThread>
#include <memory>
#include <string>

#include "cancel_token.h"
#include "console.h"
#include "upload_outcome.h"

class THexFileToInt;
class TPortEngine;

// The outcome in the words of the summary table and the progress line:
// "confirmed", "no acknowledgement before sector 100", "port error: ...".
std::string OutcomeText(const TUploadOutcome& outcome);

class TFlashJob : public QThread {
public:
    // `label`: the port as the user gave it (a simulated device's short
    // name), in front of the verdict; `prefix`: the device's name in front
    // of its log lines (empty for a single device); `slot`: its progress line.
    TFlashJob(const THexFileToInt& image, std::string device, std::string label, std::string prefix,
              std::size_t slot, TConsole& console, QObject* parent = nullptr);
    ~TFlashJob() override;
    TFlashJob(const TFlashJob&) = delete;
    TFlashJob& operator=(const TFlashJob&) = delete;

    // Thread-safe: stops the upload at the next put or wait (or before it
    // starts). No further byte is queued after this returns.
    void Cancel();

    // What came of the upload; valid once the thread has finished.
    const TUploadOutcome& Outcome() const { return Outcome_; }

    // The verdict on stderr, as the upload ends; with --quiet only for a
    // device that did not confirm its firmware. The job says it itself
    // unless told not to before it starts: a station that may try a fresh
    // port again says it only once it gives up.
    void SetReportsOutcome(bool reports) { ReportsOutcome_ = reports; }
    void ReportOutcome();

protected:
    void run() override;

private:
    void Upload(TPortEngine& port);

    const THexFileToInt& Image_;
    const std::string Device_;
    const std::string Label_;
    const std::string Prefix_;
    const std::size_t Slot_;
    TConsole& Console_;

    // The job's cancel, handed to its port.
    const std::shared_ptr<TCancelToken> Cancel_ = std::make_shared<TCancelToken>();

    TUploadOutcome Outcome_;
    bool ReportsOutcome_ = true;
};

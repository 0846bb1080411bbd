#include "flash_job.h"

#include "Hexfiletorom.h"
#include "device_protocol.h"
#include "port_factory.h"
#include "verdict.h"

namespace {

// Hands the protocol's lines to the console under the device's prefix.
class TJobObserver : public TProtocolObserver {
public:
    TJobObserver(TConsole& console, const std::string& prefix, std::size_t slot)
        : Console_(console), Prefix_(prefix), Slot_(slot)
    {
    }

    void AddLog(std::string_view line) override { Console_.Log(Prefix_, line); }
    void AddSectorOkLog(std::string_view line) override { Console_.LogSectorOk(Prefix_, line); }

    void OnProgress(const TTransferProgress& progress) override { Console_.UpdateProgress(Slot_, progress); }

private:
    TConsole& Console_;
    const std::string& Prefix_;
    std::size_t Slot_;
};

} // namespace

std::string OutcomeText(const TUploadOutcome& outcome)
{
    switch (outcome.Kind) {
    case TOutcome::Ok:
        return "confirmed";
    case TOutcome::NoContact:
        return "no contact";
    case TOutcome::SectorFailed:
        return "no acknowledgement before sector " + std::to_string(outcome.Sector);
    case TOutcome::ChecksumFailed:
        return "checksum not confirmed";
    case TOutcome::PortError:
        return "port error: " + outcome.Error;
    case TOutcome::PortLost:
        return "port lost";
    case TOutcome::Cancelled:
        return outcome.Sector == 0 ? "cancelled before the transfer"
                                   : "cancelled at sector " + std::to_string(outcome.Sector);
    case TOutcome::Pending:
        break;
    }
    // The upload ended on an error that was none of the link's.
    return "error: " + outcome.Error;
}

TFlashJob::TFlashJob(const THexFileToInt& image, std::string device, std::string label, std::string prefix,
                     std::size_t slot, TConsole& console, QObject* parent)
    : QThread(parent), Image_(image), Device_(std::move(device)), Label_(std::move(label)),
      Prefix_(std::move(prefix)), Slot_(slot), Console_(console)
{
}

TFlashJob::~TFlashJob()
{
    Cancel();
    wait();
}

void TFlashJob::Cancel()
{
    Cancel_->Request();
}

void TFlashJob::run()
{
    {
        // Created here so that the port belongs to this thread's event loop.
        const std::unique_ptr<TPortEngine> port = MakePort(Device_);
        port->SetCancelToken(Cancel_);
        Upload(*port);
        // The port closes here, whatever the outcome: bytes still queued are
        // dropped, not sent.
    }
    Console_.SetStatus(Slot_, OutcomeText(Outcome_));
    if (ReportsOutcome_)
        ReportOutcome();
}

void TFlashJob::ReportOutcome()
{
    if (Outcome_.Kind == TOutcome::Ok && Console_.Quiet())
        return;
    std::string verdict = VerdictText(Outcome_);
    // A network port's errors start with the port's name, which the label
    // in front says already.
    if (verdict.starts_with(Device_ + ": "))
        verdict.erase(0, Device_.size() + 2);
    std::vector<std::string> lines = {Label_ + ": " + verdict};
    if (Outcome_.Kind == TOutcome::PortError) {
        // Asked now that this job's own port is closed: a holder found is another.
        if (std::string hint = PortErrorHint(Device_, Outcome_); !hint.empty())
            lines.push_back(std::move(hint));
    }
    Console_.Errors(lines);
}

void TFlashJob::Upload(TPortEngine& port)
{
    TJobObserver observer(Console_, Prefix_, Slot_);
    TDeviceProtocol protocol(port, observer);
    try {
        Console_.SetStatus(Slot_, "Verbindungsaufnahme");
        observer.AddLog("Verbindungsaufnahme");
        if (!protocol.ConnectDevice())
            protocol.SendRom(Image_);
        Outcome_ = protocol.Outcome();
    } catch (const std::exception& error) {
        // Link errors and a cancel are in the outcome record already; the
        // verdict says them once the port is closed.
        Outcome_ = protocol.Outcome();
        if (Outcome_.Error.empty())
            Outcome_.Error = error.what();
    }
}

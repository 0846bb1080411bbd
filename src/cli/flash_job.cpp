#include "flash_job.h"

#include "firmware_image.h"
#include "device_protocol.h"
#include "port_factory.h"
#include "sim_link.h"
#include "verdict.h"
#include "wire_format.h"

namespace {

// Hands the protocol's lines to the console under the device's prefix.
class TJobObserver : public TProtocolObserver {
public:
    TJobObserver(TConsole& console, const std::string& prefix, std::size_t slot)
        : Console_(console), Prefix_(prefix), Slot_(slot)
    {
    }

    void AddLog(std::string_view line) override { Console_.Log(Prefix_, line); }
    // Once contact is made the status line says so until the transfer's bar
    // takes over; it never shows contact as still to come.
    void OnContact() override { Console_.SetStatus(Slot_, "Verbindung mit Vessaro"); }
    void AddSectorOkLog(std::string_view line) override { Console_.LogSectorOk(Prefix_, line); }

    void OnProgress(const TTransferProgress& progress) override { Console_.UpdateProgress(Slot_, progress); }

    // The port is open when the first request goes out: a port that cannot
    // be opened is reported without a contact line before it.
    void OnContactAttempt(int attempt, int attempts) override
    {
        if (attempt == 1) {
            Console_.SetStatus(Slot_, "Verbindungsaufnahme");
            AddLog("Verbindungsaufnahme");
        }
        // Each attempt's wait runs to the second tick boundary after its
        // start, and the next starts right after that.
        Console_.ContactAttempt(Slot_, attempt, attempts, wire::kContactReplyTimeout + wire::TTicks{1});
    }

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
        return "port error: " + LinkErrorWords(outcome.ErrorKind, outcome.ErrorReason.empty() ? outcome.Error : outcome.ErrorReason);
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

TFlashJob::TFlashJob(const TFirmwareImage& image, std::string device, std::string label, std::string prefix,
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
    if (Simulation_) {
        // The simulated device runs on this thread, inside the link.
        TSimulatedLink link(*Simulation_);
        link.SetCancelToken(Cancel_);
        Upload(link);
    } else {
        // Created here so that the port belongs to this thread's event loop.
        const std::unique_ptr<TPortEngine> port = MakePort(Device_);
        port->SetCancelToken(Cancel_);
        Upload(*port);
        Outcome_.ServerSpeaksTelnet = port->HeardTelnet();
        // The port closes here, whatever the outcome: bytes still queued are
        // dropped, not sent.
    }
    Console_.SetStatus(Slot_, OutcomeText(Outcome_));
    if (ReportsOutcome_)
        ReportOutcome();
}

void TFlashJob::ReportOutcome()
{
    // Asked now that this job's own port is closed: a holder found is another.
    if (const auto lines = UploadEndLines(Device_, Label_, Outcome_, Console_.Quiet()); !lines.empty())
        Console_.Errors(lines);
}

void TFlashJob::Upload(TDeviceLink& link)
{
    TJobObserver observer(Console_, Prefix_, Slot_);
    TDeviceProtocol protocol(link, observer);
    try {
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

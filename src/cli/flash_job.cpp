#include "flash_job.h"

#include "Hexfiletorom.h"
#include "comport.h"
#include "device_protocol.h"
#include "user_text.h"

namespace {

// Hands the protocol's lines to the console under the device's prefix.
class TJobObserver : public TProtocolObserver {
public:
    TJobObserver(TConsole& console, const std::string& prefix, std::size_t slot)
        : Console_(console), Prefix_(prefix), Slot_(slot)
    {
    }

    void AddLog(std::string_view line) override
    {
        LastLine_ = std::string(line);
        Console_.Log(Prefix_, line);
    }

    void OnProgress(const TTransferProgress& progress) override { Console_.UpdateProgress(Slot_, progress); }

    const std::string& LastLine() const { return LastLine_; }

private:
    TConsole& Console_;
    const std::string& Prefix_;
    std::size_t Slot_;
    std::string LastLine_;
};

} // namespace

TFlashJob::TFlashJob(const THexFileToInt& image, std::string device, std::string prefix, std::size_t slot,
                     TConsole& console, QObject* parent)
    : QThread(parent), Image_(image), Device_(std::move(device)), Prefix_(std::move(prefix)), Slot_(slot),
      Console_(console)
{
}

TFlashJob::~TFlashJob()
{
    Cancel();
    wait();
}

void TFlashJob::Cancel()
{
    const std::lock_guard lock(CancelMutex_);
    Cancelled_ = true;
    if (Port_)
        Port_->RequestCancel();
}

void TFlashJob::run()
{
    const auto start = std::chrono::steady_clock::now();
    {
        // Created here so that the port belongs to this thread's event loop.
        TComPort port;
        port.SetPortName(Device_);
        {
            const std::lock_guard lock(CancelMutex_);
            Port_ = &port;
            if (Cancelled_)
                port.RequestCancel();
        }
        Upload(port);
        {
            const std::lock_guard lock(CancelMutex_);
            Port_ = nullptr;
        }
        // The port closes here, whatever the outcome: bytes still queued are
        // dropped, not sent.
    }
    Result_.Time = std::chrono::steady_clock::now() - start;
    Console_.SetStatus(Slot_, Result_.Outcome);
}

void TFlashJob::Upload(TComPort& port)
{
    TJobObserver observer(Console_, Prefix_, Slot_);
    TDeviceProtocol protocol(port, observer);
    auto reportError = [&](const std::string& message) {
        Result_.Kind = TJobResult::TKind::Error;
        Result_.Outcome = WithFullStop(message);
        Console_.Error(Prefix_.empty() ? Result_.Outcome : Prefix_ + ": " + Result_.Outcome);
    };
    try {
        Console_.SetStatus(Slot_, "Verbindungsaufnahme");
        observer.AddLog("Verbindungsaufnahme");
        if (!protocol.ConnectDevice())
            protocol.SendRom(Image_);
        Result_.Kind = protocol.Result() == TDeviceProtocol::TOutcome::ChecksumOk ? TJobResult::TKind::Confirmed
                                                                                   : TJobResult::TKind::DeviceFailed;
        Result_.Outcome = observer.LastLine();
    } catch (const TCommandCancelled&) {
        Result_.Kind = TJobResult::TKind::Cancelled;
        Result_.Outcome = "cancelled";
    } catch (const TLinkError& error) {
        reportError(error.what());
    } catch (const std::exception& error) {
        reportError(error.what());
    }
}

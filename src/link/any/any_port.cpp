#include "any_port.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "link_messages.h"
#include "net_address.h"
#include "net_port.h"

class TAnyPort::TImpl final : public TQtPort::TEngine {
public:
    explicit TImpl(TComPort::TPortPrompt prompt) : Prompt_(std::move(prompt)) {}

    void SetPortName(const std::string& name) override { PortName_ = name; }
    std::string PortName() const override { return PortName_; }

    void Open() override
    {
        if (IsOpen())
            return;
        if (PortName_.empty()) {
            std::optional<std::string> chosen;
            if (Prompt_)
                chosen = Prompt_(TComPort::AvailablePorts());
            if (!chosen || chosen->empty())
                throw TLinkError(kNoPortChosen);
            PortName_ = *chosen;
        }
        if (!Port_ || Port_->PortName() != PortName_) {
            std::unique_ptr<TQtPort> port;
            if (IsNetPortName(PortName_))
                port = std::make_unique<TNetPort>();
            else
                port = std::make_unique<TComPort>();
            port->SetPortName(PortName_);
            // The old port closes outside the lock: a cancel meanwhile reaches
            // the new one, which is the one that matters from here on.
            std::unique_ptr<TQtPort> old;
            {
                const std::lock_guard lock(PortGuard_);
                if (Cancelled_)
                    port->RequestCancel();
                old = std::exchange(Port_, std::move(port));
            }
        }
        Port_->SetOpen(true);
    }

    void Close() override
    {
        if (Port_)
            Port_->SetOpen(false);
    }

    bool IsOpen() const override { return Port_ && Port_->IsOpen(); }

    void Put(std::string_view bytes) override { Opened().PutString(bytes); }

    bool Wait(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase) override
    {
        return Opened().WaitForString(pattern, timeoutTicks, responsive, ignoreCase);
    }

    void DiscardInput() override
    {
        if (Port_)
            Port_->DiscardInput();
    }

    void RequestCancel() override
    {
        const std::lock_guard lock(PortGuard_);
        Cancelled_ = true;
        if (Port_)
            Port_->RequestCancel();
    }

    void ClearCancel() override
    {
        const std::lock_guard lock(PortGuard_);
        Cancelled_ = false;
        if (Port_)
            Port_->ClearCancel();
    }

    std::size_t InBuffUsed() const override { return Port_ ? Port_->InBuffUsed() : 0; }
    std::size_t OutBuffUsed() const override { return Port_ ? Port_->OutBuffUsed() : 0; }

private:
    // Before the first open there is no port to ask: the calls fail as a
    // closed port's do.
    TQtPort& Opened()
    {
        if (!Port_) {
            if (Cancelled_)
                throw TCommandCancelled();
            throw TLinkError(kNotOpen);
        }
        return *Port_;
    }

    TComPort::TPortPrompt Prompt_;
    std::string PortName_;
    // Replaced only on the owner's thread, under the guard; read there
    // without it. RequestCancel takes the guard to reach it from elsewhere.
    std::unique_ptr<TQtPort> Port_;
    std::mutex PortGuard_;
    // Set and cleared under the guard, so that a port made meanwhile gets it.
    std::atomic<bool> Cancelled_{false};
};

TAnyPort::TAnyPort(TComPort::TPortPrompt prompt) : TQtPort(std::make_unique<TImpl>(std::move(prompt))) {}

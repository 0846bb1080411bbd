// TSimulatedLink: a simulated device as a link in the same process. The
// device model (TDeviceModel) runs on the caller's own thread: each put hands
// it bytes at the clock's moment, each wait runs it up to now and sleeps
// until its next answer is due (or the wait's deadline), never spinning. No
// pty, no socket, no thread of its own: vessaro-flash --simulate runs on it
// wherever the tool runs.
//
//     TSimulatedLink link(options);               // the machine's clock
//     TDeviceProtocol protocol(link, observer);
//
// On a TVirtualSimClock the same runs in virtual time: a sleep moves the
// clock on at once, so tests of a 110 s contact run take no time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cancel_token.h"
#include "device_link.h"
#include "device_model.h"

// The clock the in-process link and its device run on.
class TSimClock {
public:
    using TTime = std::chrono::steady_clock::time_point;
    virtual ~TSimClock() = default;
    virtual TTime Now() const = 0;
    // Sleeps until `until` at the latest. Returns early once Interrupt() has
    // been called (from any thread), and at once ever after.
    virtual void SleepUntil(TTime until) = 0;
    virtual void Interrupt() = 0;
};

// The machine's monotonic clock (the ports' clock too); a sleep waits on a
// condition variable, so an interrupt ends it at once.
class TRealSimClock final : public TSimClock {
public:
    TTime Now() const override { return std::chrono::steady_clock::now(); }
    void SleepUntil(TTime until) override;
    void Interrupt() override;

private:
    std::mutex Mutex_;
    std::condition_variable Woken_;
    bool Interrupted_ = false;
};

// Virtual time: a sleep moves the clock to its end at once. Starts an hour
// after the clock's epoch, so that no moment computed back from it is negative.
class TVirtualSimClock final : public TSimClock {
public:
    TTime Now() const override { return Now_; }
    void SleepUntil(TTime until) override;
    void Interrupt() override { Interrupted_ = true; }
    void Advance(std::chrono::nanoseconds by) { Now_ += by; }

private:
    TTime Now_ = TTime(std::chrono::hours(1));
    std::atomic<bool> Interrupted_{false};
};

class TSimulatedLink final : public TDeviceLink {
public:
    // What the link holds for the tool: the input store (as a port's), and
    // the output queue that a put may fill (as a port's).
    static constexpr std::size_t kInputStore = 8192;
    static constexpr std::size_t kOutputQueue = 4096;
    // The loss as a port reports a device that went away.
    static constexpr const char* kLost = "Serial port lost: the device has gone away";

    explicit TSimulatedLink(TDevSimOptions options, std::unique_ptr<TSimClock> clock = nullptr,
                            TDevSimEventSink onEvent = {});
    ~TSimulatedLink() override;
    TSimulatedLink(const TSimulatedLink&) = delete;
    TSimulatedLink& operator=(const TSimulatedLink&) = delete;

    void SetOpen(bool open) override;
    bool IsOpen() const override { return Open_; }
    std::int64_t ClockMs() const override;
    void PutString(std::string_view bytes) override;
    void PutChar(std::uint8_t byte) override;
    bool WaitForString(std::string_view pattern, int timeoutTicks, bool responsive, bool ignoreCase) override;
    void DiscardInput() override;

    // The cancel of the link's commands: its own until the front end hands
    // it the command's. Once requested (from any thread), the put or wait that
    // runs, and every later one, ends with TCommandCancelled; a sleeping wait
    // wakes at once. Nothing more reaches the device after the request returns.
    void SetCancelToken(std::shared_ptr<TCancelToken> token);
    void RequestCancel() { Cancel_->Request(); }

    // What the device saw (the link's own thread).
    const TDevSimReport& Report() const { return Model_.Report(); }
    TSimClock& Clock() { return *Clock_; }

private:
    class TBackend;
    class TStoreLine;

    void Step();                 // runs the device up to now
    void Flush();                // hands the trace's lines out
    void CheckPut() const;
    void ThrowIfCancelled() const;

    std::unique_ptr<TSimClock> Clock_;
    TDevSimEventSink OnEvent_;
    TDeviceModel Model_;
    std::deque<std::uint8_t> Store_;     // the device's bytes, for the waits
    std::string ToDevice_;               // put while the device took no more
    bool Open_ = false;
    // A put holds it from its check to the device's receive, and a cancel
    // sets the flag under it: no byte passes a cancel that has returned.
    std::mutex PutMutex_;
    std::shared_ptr<TCancelToken> Cancel_;
    TCancelToken::TAttachment CancelWaker_;
};

// The port engine: what every kind of port (serial, network) is to the
// protocol, written once. It owns
// - the name of the port to open, and the prompt asked while none is chosen;
// - the input store (kInputStoreSize data bytes; beyond that the kind stops
//   reading and bytes wait below it, so nothing is lost);
// - the output queue's limit (kOutSize data bytes not yet taken by the OS);
// - the wait in ticks (link_core's RunWaitForString), sleeping in a nested
//   event loop (TEventLoopWait) or in the kind's own blocking wait;
// - cancel, through the one TCancelToken the front end hands it;
// - the lost-port rule: a kind that finds its device gone reports it once;
//   what the device sent before it went is taken into the store first (its
//   last words, often a checksum echo) and counts for the waits, and only
//   then does a put or wait report the loss;
// - the stale-input drop (DiscardInput).
//
// A kind (TPortKind) supplies only what differs between devices: open,
// close, write, read what the device delivered, its errors. The engine makes
// the kind at each open from the name (TKindMaker), so one engine can be a
// serial port in one run and a network port in the next.
//
// All calls are made on the thread that owns the engine, one at a time;
// only the cancel token may be used from any thread.
#pragma once

#include <QObject>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cancel_token.h"
#include "device_link.h"
#include "event_loop_wait.h"
#include "link_core.h"

class QIODevice;

// What the engine offers a kind while it is open or opening. The calls are
// made on the engine's thread, from the kind's own code or its device's
// signals.
class TPortEvents {
public:
    // Data may be readable now: the engine reads it (TPortKind::Read) as far
    // as the store has room and wakes the running wait.
    virtual void Received() = 0;
    // The device went away: `message` is the whole text the puts and waits
    // report (as TPortLost). The engine first reads every byte the kind still
    // holds, without limit, then records the loss and wakes the wait. The
    // kind may close its device once this returns; reported once.
    virtual void Lost(const std::string& message) = 0;
    // Ends the sleep of SleepUntil (a connection made, an answer in).
    virtual void Wake() = 0;
    // For an open that has to wait (connect, negotiate): sleeps until
    // Wake(), the deadline on the monotonic clock, or a cancel, handling the
    // thread's events meanwhile (without an event loop: the kind's
    // BlockForInput). Throws TCommandCancelled when a cancel is requested.
    virtual void SleepUntil(std::int64_t deadlineMs) = 0;
    // Throws TCommandCancelled when a cancel is requested (for an open that
    // blocks in its device instead of SleepUntil).
    virtual void ThrowIfCancelled() const = 0;

protected:
    ~TPortEvents() = default;
};

// One kind of device under the engine. Made afresh for each open; destroyed
// at the close after Close(). A kind for another platform (Win32 overlapped
// I/O with event handles, woken through QWinEventNotifier) implements the
// same calls.
class TPortKind {
public:
    virtual ~TPortKind() = default;

    // Opens the device `name`, ready for data. Throws TLinkError with its
    // kind and the user's words when it cannot (nothing stays open then),
    // TCommandCancelled when SleepUntil did. `events` outlives the kind.
    virtual void Open(const std::string& name, TPortEvents& events) = 0;
    // Closes the device: queued output is dropped, not sent; unread input is
    // dropped. Also after a loss; never throws.
    virtual void Close() = 0;
    // Queues data bytes for sending and returns at once (the engine has
    // checked the room); the kind does its own framing.
    virtual void Write(std::string_view data) = 0;
    // Data bytes written that the OS has not yet taken.
    virtual std::size_t Unsent() const = 0;
    // Hands queued output to the OS now, without waiting for the device.
    virtual void Flush() = 0;
    // Appends to `store` at most `max` data bytes of what the device has
    // delivered (what the kind has read from the OS); returns how many.
    virtual std::size_t Read(std::string& store, std::size_t max) = 0;
    // Reads from the OS what has arrived, waiting up to `timeout` for
    // something (0: only looks); for waits on a thread without an event
    // loop, and the wait's last look. A loss found here goes to Lost().
    virtual void BlockForInput(std::chrono::milliseconds timeout) = 0;
    // Drops what the device has delivered that has not been read yet, in
    // the kind's buffers and the OS's receive queue. Never throws.
    virtual void DropInput() = 0;
    // A raw network port whose server opened the connection with Telnet's
    // option negotiation (IAC WILL/WONT/DO/DONT): a Telnet or RFC 2217
    // server, which mangles the data of a raw connection. Only a hint for
    // the user; the data are handed on as they came.
    virtual bool HeardTelnet() const { return false; }
};

class QIODevice;

// Appends what `device` holds (at most `max` bytes) to `store` and returns
// how many: a kind's Read on a Qt I/O device that delivers data as it is.
std::size_t ReadAvailable(QIODevice& device, std::string& store, std::size_t max);

class TPortEngine : public TDeviceLink, private TPortEvents, private TWaitBackend {
public:
    // The output queue and the input store, in the bytes the protocol puts
    // and takes.
    static constexpr std::size_t kOutSize = 4096;
    static constexpr std::size_t kInputStoreSize = 8192;

    // Makes the kind for the port `name` at each open.
    using TKindMaker = std::function<std::unique_ptr<TPortKind>(const std::string& name)>;
    // Asked at an open while no port is chosen; the chosen name, or nullopt
    // (or empty) when the user chose none.
    using TNamePrompt = std::function<std::optional<std::string>()>;

    explicit TPortEngine(TKindMaker makeKind, TNamePrompt prompt = {});
    ~TPortEngine() override;
    TPortEngine(const TPortEngine&) = delete;
    TPortEngine& operator=(const TPortEngine&) = delete;

    // The port to open; empty while none is chosen. Takes effect at the next
    // open. A name chosen at the prompt is kept for the rest of the run,
    // whatever the open gives.
    void SetPortName(const std::string& name) { PortName_ = name; }
    const std::string& PortName() const { return PortName_; }

    // The cancel of this port's commands. The engine has one of its own until
    // it is handed the front end's; the running wait (or open) and every
    // later one throw TCommandCancelled while it is requested, and puts too,
    // so no further byte is queued.
    void SetCancelToken(std::shared_ptr<TCancelToken> token);
    TCancelToken& CancelToken() const { return *Cancel_; }
    void RequestCancel() { Cancel_->Request(); }
    void ClearCancel() { Cancel_->Clear(); }

    // TDeviceLink
    void SetOpen(bool open) override;
    bool IsOpen() const override;
    // The machine's monotonic clock.
    std::int64_t ClockMs() const override;
    void PutString(std::string_view bytes) override;
    void PutChar(std::uint8_t byte) override;
    bool WaitForString(std::string_view pattern, int timeoutTicks, bool responsive,
                       bool ignoreCase) override;
    void DiscardInput() override;

    // Bytes waiting in the input store, and bytes put that the OS has not
    // yet taken; 0 while the port is closed.
    std::size_t InBuffUsed() const;
    std::size_t OutBuffUsed() const;

    // Whether the port's server spoke Telnet on a raw connection
    // (TPortKind::HeardTelnet) since the last open; kept after the close.
    bool HeardTelnet() const { return HeardTelnet_ || (Kind_ && Kind_->HeardTelnet()); }

private:
    // TPortEvents
    void Received() override;
    void Lost(const std::string& message) override;
    void Wake() override { Sleep_.Wake(); }
    void SleepUntil(std::int64_t deadlineMs) override;
    void ThrowIfCancelled() const override { Cancel_->ThrowIfRequested(); }

    // TWaitBackend
    std::int64_t NowMs() override { return SteadyClockMs(); }
    std::optional<std::uint8_t> TakeByte() override;
    void ProcessPendingEvents() override { TEventLoopWait::ProcessPendingEvents(); }
    void WaitForInput(std::int64_t untilMs, bool responsive) override;
    void CollectArrived() override;

    void Open();
    void Close();
    // Moves delivered bytes from the kind into the store, as far as it has
    // room (`unbounded`: all of them, for the last words of a lost device).
    void Pump(bool unbounded = false);
    std::size_t Stored() const { return Store_.size() - StoreHead_; }
    void ClearStore();
    // `reading`: bytes received before the port was lost can still be taken.
    void ThrowIfUnusable(bool reading) const;
    void Sleep(std::chrono::milliseconds remaining, bool responsive);

    TKindMaker MakeKind_;
    TNamePrompt Prompt_;
    std::string PortName_;
    std::unique_ptr<TPortKind> Kind_;
    bool Open_ = false;
    // Set when the device went away; every later put or wait reports it
    // (after the bytes kept from before) until the port is opened anew or
    // closed.
    std::optional<std::string> LostMessage_;
    bool HeardTelnet_ = false;

    // The input store: data from Store_[StoreHead_] on.
    std::string Store_;
    std::size_t StoreHead_ = 0;

    TEventLoopWait Sleep_;
    std::shared_ptr<TCancelToken> Cancel_;
    // Lives on the engine's thread: a cancel from elsewhere posts its wake-up
    // here. Declared before the attachment, which goes first.
    QObject WakeContext_;
    TCancelToken::TAttachment CancelWaker_;
};

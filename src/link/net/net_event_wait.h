// TEventLoopWait: how a port on Qt's event machinery sleeps until input comes,
// a deadline passes or a cancel arrives, without spinning: a nested
// QEventLoop with a single-shot precise QTimer for the deadline, quit by the
// port's own signals (Wake()). Where no event loop can run (a wait that must
// not handle the front end's events, or a thread without an event
// dispatcher) the port's own blocking wait is used, in slices of one tick so
// that a cancel is seen within that time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

class QEventLoop;

class TEventLoopWait {
public:
    TEventLoopWait() = default;
    TEventLoopWait(const TEventLoopWait&) = delete;
    TEventLoopWait& operator=(const TEventLoopWait&) = delete;

    // Monotonic clock in milliseconds.
    static std::int64_t NowMs();
    // Lets the thread's pending events run once (nothing without a dispatcher).
    static void ProcessPendingEvents();

    // Sleeps until Wake(), the clock reaching `untilMs`, or (event loop only)
    // an event that had to be handled. `blockingWait(ms)` blocks for at most
    // ms until input comes; it serves where no event loop runs. Returns at
    // once when `cancelled` is set. May return early; never spins.
    void Sleep(std::int64_t untilMs, bool responsive, const std::atomic<bool>& cancelled,
               const std::function<void(int)>& blockingWait);

    // Ends the running Sleep. Call on the owning thread (from a slot, or a
    // call queued to an object living there).
    void Wake() const;

private:
    // The loop of the sleep running now. Sleeps nest when the front end's
    // events start a command of their own; the outer one gets its loop back
    // when the inner one ends.
    QEventLoop* Loop_ = nullptr;
};

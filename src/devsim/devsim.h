// TDeviceSimulator: the simulated device (TDeviceModel) served on a
// pseudo-terminal, so that the tool runs and is tested without hardware. The
// tool opens SlavePath() as its serial port; the simulator serves the master
// side on a thread of its own. The network front serves the same device on
// its own thread instead, without a pty (TServedBy).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "device_model.h"

class TDeviceSimulator {
public:
    explicit TDeviceSimulator(TDevSimOptions options = {}, TDevSimEventSink onEvent = {});
    ~TDeviceSimulator();   // stops the thread and closes the pty
    TDeviceSimulator(const TDeviceSimulator&) = delete;
    TDeviceSimulator& operator=(const TDeviceSimulator&) = delete;

    // A device that another front serves on a thread of its own (the
    // network front): no pty and no thread here. `Wake` asks that thread to
    // look at the device again (after CloseLine); `AllSent` tells whether
    // the front still holds bytes for the tool (any thread may ask).
    struct TServedBy {
        std::function<void()> Wake;
        std::function<bool()> AllSent;
    };
    TDeviceSimulator(TServedBy front, TDevSimOptions options, TDevSimEventSink onEvent = {});

    // Path of the pty's slave side, for the tool to open (e.g. /dev/pts/7);
    // empty for a device that another front serves.
    std::string SlavePath() const;

    // For the front that serves the device: runs `step` on the model under
    // the simulator's lock, then hands out the trace's lines (no lock held)
    // and wakes the waiters.
    void Drive(const std::function<void(TDeviceModel& model)>& step);

    // Snapshot of what the device has seen so far (thread-safe).
    TDevSimReport Report() const;

    // Close the line now, as an unplugged cable would.
    void CloseLine();

    // Block until the simulated device has sent its echo (or decided to send
    // none) or `timeout` passes; true when the transfer came to its end.
    // Stopping to acknowledge and a closed line end a transfer too. The end
    // stays seen until the next start byte, so a wait after the end returns
    // at once.
    bool WaitForTransferEnd(std::chrono::milliseconds timeout) const;
    // The same, also ending (false) as soon as `stop` is requested.
    bool WaitForTransferEnd(std::chrono::milliseconds timeout, std::stop_token stop) const;

    // Block until the tool has read every byte the device sent (a closed pty
    // throws unread bytes away), or `timeout` passes; false then, and when
    // the line is closed.
    bool WaitUntilReadByTool(std::chrono::milliseconds timeout) const;

private:
    class TImpl;
    std::unique_ptr<TImpl> Impl_;
};

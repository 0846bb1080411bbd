// SIGINT, SIGTERM and SIGHUP during an upload: ordinary events of the main
// thread's event loop, then the end of the process by that same signal.
//
// While the file loads, nothing is blocked: the signals keep their default
// action and end the tool at once, even in a blocked open() or read() of a
// FIFO, and there is nothing to clean up yet. From the moment ports,
// simulators or threads exist, TStopSignals blocks them in every thread and
// TSignalWatcher reads them from a signalfd, so the handling code may take
// locks and call into the ports.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "stop_signals.h"
#include "unique_fd.h"

class QSocketNotifier;

class TSignalWatcher : public QObject {
public:
    // `onSignal` gets the number of each signal in `watched` that arrives, in
    // the thread that created the watcher. The signals must be blocked.
    TSignalWatcher(const sigset_t& watched, std::function<void(int)> onSignal, QObject* parent = nullptr);
    ~TSignalWatcher() override;
    TSignalWatcher(const TSignalWatcher&) = delete;
    TSignalWatcher& operator=(const TSignalWatcher&) = delete;

private:
    void ReadSignals();

    TUniqueFd Fd_;
    std::unique_ptr<QSocketNotifier> Notifier_;
    std::function<void(int)> OnSignal_;
};

// SIGINT, SIGTERM and SIGHUP during an upload: ordinary events of the main
// thread's event loop, then the end of the process by that same signal.
//
// While the file loads, nothing is blocked: the signals keep their default
// action and end the tool at once, even in a blocked open() or read() of a
// FIFO, and there is nothing to clean up yet. From the moment ports,
// simulators or threads exist, TStopSignals blocks the signals in every thread
// (it must be created before the first thread starts, so that all threads
// inherit the mask) and TSignalWatcher reads them from a signalfd. No handler
// runs in signal context, so nothing global is needed to hand the signal over,
// and the handling code may take locks and call into the ports. Once all of it
// is gone, EndProcessBy() lets the same signal end the process with its
// default action, so that a shell or make sees a program killed by it.
#pragma once

#include <signal.h>

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

class TStopSignals {
public:
    // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in all
    // threads it starts later), except those the tool was started with set to
    // be ignored: `nohup` and a shell's background jobs keep their meaning.
    // Throws std::system_error.
    TStopSignals();
    // Restores the mask it found; a stop signal still pending then takes its default
    // action (the process ends, after everything that needed closing is gone).
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // The signals blocked, for the watcher.
    const sigset_t& Blocked() const { return Blocked_; }

    // Ends the process by `signal` with its default action. Returns only if
    // that did not end it (it cannot for a signal outside the set); the
    // caller then exits with 128 + `signal`.
    void EndProcessBy(int signal) const;

private:
    sigset_t Blocked_;
    sigset_t Previous_;
};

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

    int Fd_ = -1;
    std::unique_ptr<QSocketNotifier> Notifier_;
    std::function<void(int)> OnSignal_;
};

// Ctrl-C and SIGTERM as ordinary events of the main thread's event loop.
//
// The signals are blocked in every thread (BlockStopSignals() must run before
// the first thread starts, so that all threads inherit the mask) and read from
// a signalfd. No handler runs in signal context, so nothing global is needed
// to hand the signal over, and the handling code may take locks and call into
// the ports.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

// Blocks SIGINT and SIGTERM in the calling thread (and so in all threads it
// starts later). Throws std::system_error.
void BlockStopSignals();

class TSignalWatcher : public QObject {
public:
    // `onSignal` gets the signal's number, in the thread that created the watcher.
    explicit TSignalWatcher(std::function<void(int)> onSignal, QObject* parent = nullptr);
    ~TSignalWatcher() override;
    TSignalWatcher(const TSignalWatcher&) = delete;
    TSignalWatcher& operator=(const TSignalWatcher&) = delete;

private:
    void ReadSignals();

    int Fd_ = -1;
    std::unique_ptr<QSocketNotifier> Notifier_;
    std::function<void(int)> OnSignal_;
};

// TSignalWatcher on Windows: a console control handler. Ctrl-C and
// Ctrl-Break come as SIGINT, a closed console, a logoff or a shutdown as
// SIGTERM, each handed to the watcher's thread as an ordinary event, exactly
// as the signalfd hands them on Linux. Windows ends a process whose console
// is closed as soon as the handler returns, so for those the handler waits
// (a few seconds at most) until the watcher is gone, i.e. the ports are
// closed.
#include "signal_watcher.h"

#include <windows.h>

#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <mutex>

namespace {

// The handler gets no context: the one watcher of the process is found here.
struct TConsoleStop {
    std::mutex Guard;
    QPointer<TSignalWatcher> Watcher;
    HANDLE Gone = nullptr;   // set when the watcher goes
    std::function<void(int)>* Deliver = nullptr;
};

TConsoleStop& State()
{
    static TConsoleStop state;
    return state;
}

BOOL WINAPI OnConsoleEvent(DWORD event)
{
    const bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    const int signal = ending ? SIGTERM : SIGINT;
    HANDLE gone = nullptr;
    {
        TConsoleStop& state = State();
        const std::lock_guard lock(state.Guard);
        if (!state.Watcher)
            return FALSE;   // the default: the process ends
        std::function<void(int)>* deliver = state.Deliver;
        QMetaObject::invokeMethod(state.Watcher.data(), [deliver, signal] { (*deliver)(signal); },
                                  Qt::QueuedConnection);
        gone = state.Gone;
    }
    if (ending && gone)
        ::WaitForSingleObject(gone, 4500);
    return TRUE;
}

} // namespace

TSignalWatcher::TSignalWatcher(const sigset_t&, std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), OnSignal_(std::move(onSignal))
{
    TConsoleStop& state = State();
    {
        const std::lock_guard lock(state.Guard);
        state.Watcher = this;
        state.Deliver = &OnSignal_;
        if (!state.Gone)
            state.Gone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ::ResetEvent(state.Gone);
    }
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

TSignalWatcher::~TSignalWatcher()
{
    TConsoleStop& state = State();
    const std::lock_guard lock(state.Guard);
    state.Watcher = nullptr;
    state.Deliver = nullptr;
    // The handler stays installed and, with no watcher, lets the default
    // happen; one waiting for a closed console may now let it end.
    ::SetEvent(state.Gone);
}

void TSignalWatcher::ReadSignals() {}

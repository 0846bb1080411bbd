#include "event_loop_wait.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QIODevice>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "link_core.h"

namespace {

// A wait without the front end's events cannot be woken by a cancel; it
// sleeps in slices of one tick so that a cancel ends it within that time.
constexpr std::chrono::milliseconds kPlainWaitSlice = kTickLength;

} // namespace

bool TEventLoopWait::HasEventLoop()
{
    return QAbstractEventDispatcher::instance(QThread::currentThread()) != nullptr;
}

void TEventLoopWait::Sleep(QIODevice& device, std::chrono::milliseconds remaining, bool responsive,
                           const std::atomic<bool>& cancelled)
{
    if (remaining.count() <= 0 || cancelled.load())
        return;
    if (!responsive || !HasEventLoop()) {
        device.waitForReadyRead(static_cast<int>(std::min(remaining, kPlainWaitSlice).count()));
        return;
    }
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(static_cast<int>(std::min<std::chrono::milliseconds::rep>(remaining.count(), 1 << 30)));

    // Waits nest when the front end's events start a command of their own;
    // the outer wait gets its loop back when the inner one ends. A wake-up
    // meant for the outer wait may have ended the inner one instead, so the
    // outer one is woken too: it looks again and sleeps on if nothing came.
    QEventLoop* const outer = std::exchange(Loop_, &loop);
    struct TRestore {
        QEventLoop*& Slot;
        QEventLoop* Value;
        ~TRestore()
        {
            Slot = Value;
            if (Value)
                Value->quit();
        }
    } restore{Loop_, outer};
    // A cancel that came after the caller's last look has posted its wake-up
    // already, and it is delivered inside this loop.
    if (!cancelled.load())
        loop.exec();
}

void TEventLoopWait::Wake() const
{
    if (Loop_)
        Loop_->quit();
}

void TEventLoopWait::ProcessPendingEvents()
{
    if (HasEventLoop())
        QCoreApplication::processEvents();
}

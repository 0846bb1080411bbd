/*
 * Sleeps once per call and leaves looping to the caller: Sleep runs either a nested event loop or
 * one blocking slice, and Loop_ is how Wake reaches the loop running now.
 */
#include "net_event_wait.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <utility>

#include "link_core.h"

std::int64_t TEventLoopWait::NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TEventLoopWait::ProcessPendingEvents()
{
    if (QAbstractEventDispatcher::instance(QThread::currentThread()))
        QCoreApplication::processEvents();
}

void TEventLoopWait::Sleep(std::int64_t untilMs, bool responsive, const std::atomic<bool>& cancelled,
                           const std::function<void(int)>& blockingWait)
{
    const std::int64_t remaining = untilMs - NowMs();
    if (remaining <= 0 || cancelled.load())
        return;

    if (responsive && QAbstractEventDispatcher::instance(QThread::currentThread())) {
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        // The cap keeps the cast within int; a longer wait just returns early.
        deadline.start(static_cast<int>(std::min<std::int64_t>(remaining, 1 << 30)));

        QEventLoop* const outer = std::exchange(Loop_, &loop);
        // Declared after `loop`, so destroyed before it: Loop_ never points to a dead loop, even
        // when exec() is left by an exception.
        struct TRestore {
            QEventLoop*& Slot;
            QEventLoop* Value;
            ~TRestore() { Slot = Value; }
        } restore{Loop_, outer};
        // A cancel that came after the check above has posted its wake-up
        // already, and it is delivered inside this loop.
        if (!cancelled.load())
            loop.exec();
        return;
    }
    // With 200 ms remaining this blocks for at most 55, with 30 for at most 30.
    blockingWait(static_cast<int>(std::min<std::int64_t>(remaining, kTickLength.count())));
}

void TEventLoopWait::Wake() const
{
    // Null outside an event-loop sleep; such a wake-up is not remembered for the next one.
    if (Loop_)
        Loop_->quit();
}

#include "event_loop_wait.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "cancel_token.h"

bool TEventLoopWait::HasEventLoop()
{
    return QAbstractEventDispatcher::instance(QThread::currentThread()) != nullptr;
}

void TEventLoopWait::Sleep(std::chrono::milliseconds remaining, const TCancelToken& cancel)
{
    if (remaining.count() <= 0 || cancel.Requested())
        return;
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
    if (!cancel.Requested())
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

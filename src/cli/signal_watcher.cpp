/*
 * Turns blocked signals into OnSignal_ calls: the signalfd becomes readable, the notifier fires in
 * the event loop and ReadSignals drains the descriptor.
 */
#include "signal_watcher.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <system_error>

TSignalWatcher::TSignalWatcher(const sigset_t& watched, std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), OnSignal_(std::move(onSignal))
{
    Fd_ = TUniqueFd(::signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!Fd_)
        throw std::system_error(errno, std::generic_category(), "signalfd");
    Notifier_ = std::make_unique<QSocketNotifier>(Fd_.Get(), QSocketNotifier::Read);
    connect(Notifier_.get(), &QSocketNotifier::activated, this, [this] { ReadSignals(); });
}

TSignalWatcher::~TSignalWatcher()
{
    // The notifier must stop watching before its descriptor goes away.
    Notifier_.reset();
}

void TSignalWatcher::ReadSignals()
{
    signalfd_siginfo info{};
    // One activation may cover several pending signals. The loop ends when read() finds none and
    // returns -1; without SFD_NONBLOCK it would stall the event loop.
    while (::read(Fd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        OnSignal_(static_cast<int>(info.ssi_signo));
}

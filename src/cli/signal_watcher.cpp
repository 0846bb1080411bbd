#include "signal_watcher.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace {

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void BlockStopSignals()
{
    const sigset_t set = StopSignals();
    if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
}

TSignalWatcher::TSignalWatcher(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), OnSignal_(std::move(onSignal))
{
    const sigset_t set = StopSignals();
    Fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (Fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "signalfd");
    Notifier_ = std::make_unique<QSocketNotifier>(Fd_, QSocketNotifier::Read);
    connect(Notifier_.get(), &QSocketNotifier::activated, this, [this] { ReadSignals(); });
}

TSignalWatcher::~TSignalWatcher()
{
    // The notifier must stop watching before its descriptor goes away.
    Notifier_.reset();
    ::close(Fd_);
}

void TSignalWatcher::ReadSignals()
{
    signalfd_siginfo info{};
    while (::read(Fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        OnSignal_(static_cast<int>(info.ssi_signo));
}

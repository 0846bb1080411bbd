#include "signal_watcher.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <system_error>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool IsIgnored(int signal)
{
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

TStopSignals::TStopSignals()
{
    sigemptyset(&Blocked_);
    // A signal that is blocked is queued even when its action is to ignore
    // it, and a signalfd would read it: left out, an ignored signal stays
    // ignored.
    for (const int signal : kStopSignals)
        if (!IsIgnored(signal))
            sigaddset(&Blocked_, signal);
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &Blocked_, &Previous_); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
}

TStopSignals::~TStopSignals()
{
    ::pthread_sigmask(SIG_SETMASK, &Previous_, nullptr);
}

void TStopSignals::EndProcessBy(int signal) const
{
    if (sigismember(&Blocked_, signal) != 1)
        return;
    // The action was never changed (the signalfd needs no handler); set it
    // anyway, as the default is what the parent must see. Raised while still
    // blocked, the signal waits; unblocking only this one lets it act before
    // pthread_sigmask returns, ahead of any other stop signal still pending.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

TSignalWatcher::TSignalWatcher(const sigset_t& watched, std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), OnSignal_(std::move(onSignal))
{
    Fd_ = ::signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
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

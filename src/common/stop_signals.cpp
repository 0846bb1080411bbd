#include "stop_signals.h"

#include <system_error>

namespace {

bool IsIgnored(int signal)
{
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

TStopSignals::TStopSignals(std::initializer_list<int> alsoBlocked)
{
    sigemptyset(&Blocked_);
    // A signal that is blocked is queued even when its action is to ignore
    // it, and a signalfd or sigwait would take it: left out, an ignored
    // signal stays ignored.
    const auto block = [this](int signal) {
        if (!IsIgnored(signal))
            sigaddset(&Blocked_, signal);
    };
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        block(signal);
    for (const int signal : alsoBlocked)
        block(signal);
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &Blocked_, &Previous_); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
}

TStopSignals::~TStopSignals()
{
    if (!KeepBlocked_)
        ::pthread_sigmask(SIG_SETMASK, &Previous_, nullptr);
}

void TStopSignals::EndProcessBy(int signal) const
{
    if (sigismember(&Blocked_, signal) != 1)
        return;
    // The action was never changed (taking the signal needs no handler); set
    // it anyway, as the default is what the parent must see. Raised while
    // still blocked, the signal waits; unblocking only this one lets it act
    // before pthread_sigmask returns, ahead of any other signal still pending.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

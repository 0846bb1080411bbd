// Windows has no signals to hold back: Ctrl-C, Ctrl-Break and closing the
// console reach a console control handler on a thread of the system's, which
// the program's TSignalWatcher installs (cli/signal_watcher_win.cpp). Until it
// does, they end the program at once, as an unblocked signal would. The set
// names the two stop events the handler hands on: SIGINT for Ctrl-C and
// Ctrl-Break, SIGTERM for a console that is closed, a logoff or a shutdown.
#include "stop_signals.h"

namespace {

constexpr sigset_t Bit(int signal)
{
    return sigset_t{1} << signal;
}

} // namespace

TStopSignals::TStopSignals(std::initializer_list<int> alsoBlocked)
    : Blocked_(Bit(SIGINT) | Bit(SIGTERM)), Previous_(0)
{
    for (const int signal : alsoBlocked)
        Blocked_ |= Bit(signal);
}

TStopSignals::~TStopSignals() = default;

// A Windows process cannot end "by a signal": the caller exits with
// kExitSignalBase + the signal (130 after Ctrl-C), which scripts tell apart
// from every failure just as they would on Linux.
void TStopSignals::EndProcessBy(int) const {}

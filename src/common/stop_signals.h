// The signals that stop a program from a terminal or a service manager -
// SIGINT, SIGTERM and SIGHUP - held back while a program has something to
// clean up, and the end of the process by the same signal afterwards.
//
// A program blocks them before its first thread starts, so that every
// thread inherits the mask, and then takes them as ordinary events (a
// signalfd, sigwait): no handler runs in signal context, so nothing global
// is needed to hand a signal over. Once everything that needed closing is
// gone, EndProcessBy() lets the signal end the process with its default
// action, so that a shell or make sees a program killed by it.
#pragma once

#include <signal.h>

#include <initializer_list>

#ifdef _WIN32
// MinGW's <signal.h> has the numbers but no set of them; on Windows the set
// only says which stop events the console handler hands on
// (stop_signals_win.cpp).
using sigset_t = unsigned long long;
#endif

class TStopSignals {
public:
    // Blocks SIGINT, SIGTERM and SIGHUP, and `alsoBlocked`, in the calling
    // thread (and so in all threads it starts later), except those the
    // program was started with set to be ignored: `nohup` and a shell's
    // background jobs keep their meaning. Throws std::system_error.
    explicit TStopSignals(std::initializer_list<int> alsoBlocked = {});
    // Restores the mask it found, unless told to keep it (KeepBlocked); a
    // signal still pending then takes its default action.
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // The signals blocked, for a signalfd or sigwait.
    const sigset_t& Blocked() const { return Blocked_; }

    // Ends the process by `signal` with its default action. Returns only if
    // that did not end it (it cannot for a signal that was not blocked); the
    // caller then exits with kExitSignalBase + `signal`.
    void EndProcessBy(int signal) const;

    // For a program that has decided how it ends: the signals stay blocked
    // to the process's end, so that a stop signal that arrives meanwhile (a
    // second one, a service manager's SIGHUP after its SIGTERM) does not turn
    // the status already chosen into death by that signal.
    void KeepBlocked() { KeepBlocked_ = true; }

private:
    sigset_t Blocked_;
    sigset_t Previous_;
    bool KeepBlocked_ = false;
};

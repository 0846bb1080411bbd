// TWakePipe: wakes a thread that sleeps in poll() on it, from any thread. The
// simulator's threads (the device's line, the network front's relay) sleep
// on their descriptors and this pipe, so a stop or a request never waits for
// the next byte or time-out.
#pragma once

#include "unique_fd.h"

class TWakePipe {
public:
    // Throws std::system_error when no pipe can be made.
    TWakePipe();

    // Never blocks: a full pipe holds a wake-up already.
    void Wake() const;

    // What the sleeping thread polls for POLLIN; once woken, it drains the
    // pipe before it looks at what it was woken for.
    int ReadFd() const { return Read_.Get(); }
    void Drain() const;

private:
    TUniqueFd Read_;
    TUniqueFd Write_;
};

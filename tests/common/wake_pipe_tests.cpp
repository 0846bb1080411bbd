// TWakePipe: a wake-up is seen by poll() and gone after the drain, however
// many came; a wake-up never blocks the thread that sends it.
#include <gtest/gtest.h>

#include <poll.h>

#include "wake_pipe.h"

namespace {

bool Readable(const TWakePipe& pipe)
{
    pollfd entry{pipe.ReadFd(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(WakePipe, WakeIsSeenUntilDrained)
{
    const TWakePipe pipe;
    EXPECT_FALSE(Readable(pipe));
    pipe.Wake();
    EXPECT_TRUE(Readable(pipe));
    pipe.Drain();
    // Left readable, a poll() on it would return at once forever: a spin.
    EXPECT_FALSE(Readable(pipe));
}

TEST(WakePipe, WakesBeyondThePipesRoomNeitherBlockNorOutliveOneDrain)
{
    const TWakePipe pipe;
    for (int i = 0; i < 200000; ++i)  // a pipe holds 64 KiB on Linux
        pipe.Wake();
    pipe.Drain();
    EXPECT_FALSE(Readable(pipe));
    pipe.Wake();
    EXPECT_TRUE(Readable(pipe));
}

}  // namespace

#pragma once
// Handling a test thread's Qt events while the test waits for something that
// arrives through them (a socket's bytes, a port's signals).
#include <QEventLoop>
#include <QTimer>
#include <chrono>

namespace vessaro_test {

using Clock = std::chrono::steady_clock;

inline std::chrono::milliseconds Since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Handles this thread's events until `done` holds or `limit` has passed.
template <typename Done>
bool PumpUntil(Done done, std::chrono::milliseconds limit)
{
    const Clock::time_point start = Clock::now();
    while (!done() && Since(start) < limit) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

} // namespace vessaro_test

// How a wait of a port on Qt's I/O devices sleeps (the serial port on
// QSerialPort, the network port on QTcpSocket): on the port's thread, in a
// nested event loop that received bytes, a lost port and a cancel wake, with
// a timer for the deadline. It costs nothing while idle and sees a byte
// about 20 us after it is written; a processEvents() spin would cost a whole
// core.
#pragma once

#include <chrono>

class QEventLoop;
class TCancelToken;

class TEventLoopWait {
public:
    TEventLoopWait() = default;
    TEventLoopWait(const TEventLoopWait&) = delete;
    TEventLoopWait& operator=(const TEventLoopWait&) = delete;

    // Sleeps for up to `remaining`, or until Wake(), in a nested event loop,
    // so that the thread's events (the device's, the front end's) are handled
    // meanwhile. Only where HasEventLoop(); a wait elsewhere blocks in its
    // device. Does not sleep at all once a cancel is requested or when
    // nothing remains.
    void Sleep(std::chrono::milliseconds remaining, const TCancelToken& cancel);

    // Ends the running Sleep, if there is one. Only on the port's thread
    // (from the device's signals, or a call queued to an object living there).
    void Wake() const;

    // True when the calling thread has an event loop to sleep in.
    static bool HasEventLoop();

    // Lets the front end handle its pending events once, where the thread
    // has an event loop.
    static void ProcessPendingEvents();

private:
    // The loop of the sleep running now.
    QEventLoop* Loop_ = nullptr;
};

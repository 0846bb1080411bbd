// The device's end of a pseudo-terminal: the test writes and reads the master
// while the port under test opens the slave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

class TPtyPeer {
public:
    TPtyPeer();
    ~TPtyPeer();
    TPtyPeer(const TPtyPeer&) = delete;
    TPtyPeer& operator=(const TPtyPeer&) = delete;

    // The slave's path, for TComPort::SetPortName.
    const std::string& SlavePath() const { return SlavePath_; }

    // Write all bytes (blocking); safe from another thread.
    void Write(std::string_view bytes);
    // Read what the port sent until `count` bytes have come or `timeout` has
    // passed, handling this thread's Qt events meanwhile so the port's
    // background sending runs.
    std::string Read(std::size_t count, std::chrono::milliseconds timeout);
    // Hang up: the port sees its device vanish. Safe from another thread.
    void Close();

private:
    std::atomic<int> Master_{-1};
    std::string SlavePath_;
};

/*
 * Plays the device on a pseudo-terminal's master. The constructor yields the slave path to open;
 * Write, Read and Close then share one atomic descriptor, -1 once closed.
 */
#include "pty_peer.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

TPtyPeer::TPtyPeer()
{
    // O_CLOEXEC keeps the master out of programs the test starts, whose copy would delay the
    // hang-up after Close.
    Master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master_ < 0 || ::grantpt(Master_) != 0 || ::unlockpt(Master_) != 0) {
        // A throwing constructor runs no destructor, so the descriptor must be closed here.
        Close();
        throw std::runtime_error("cannot create a pseudo-terminal");
    }
    char name[128] = {};
    if (::ptsname_r(Master_, name, sizeof name) != 0) {
        Close();
        throw std::runtime_error("cannot name the pseudo-terminal");
    }
    SlavePath_ = name;
}

TPtyPeer::~TPtyPeer()
{
    Close();
}

void TPtyPeer::Write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(Master_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("write to pty master failed");
        }
        // A write may take only part of the bytes; the rest goes round again.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string TPtyPeer::Read(std::size_t count, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + timeout;
    std::string received;
    while (received.size() < count && Clock::now() < end) {
        QCoreApplication::processEvents();
        pollfd fd{Master_, POLLIN, 0};
        // Waiting at most 5 ms keeps Qt events running between polls.
        if (::poll(&fd, 1, 5) > 0 && (fd.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = ::read(Master_, buffer, sizeof buffer);
            if (n > 0)
                received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return received;
}

void TPtyPeer::Close()
{
    // The exchange gives the descriptor to one caller, so a second Close does nothing.
    const int fd = Master_.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

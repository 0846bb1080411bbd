#include "wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

TWakePipe::TWakePipe()
{
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) < 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    Read_ = TUniqueFd(fds[0]);
    Write_ = TUniqueFd(fds[1]);
}

void TWakePipe::Wake() const
{
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing is lost when this write fails.
    [[maybe_unused]] const auto written = ::write(Write_.Get(), &byte, 1);
}

void TWakePipe::Drain() const
{
    std::array<char, 64> drain{};
    while (::read(Read_.Get(), drain.data(), drain.size()) > 0) {
    }
}

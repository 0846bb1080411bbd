/*
 * Plays the sending side of an upload over a terminal line and supplies the test image and its
 * 8-bit sum. RunUpload drives one TToolSide strictly in turn: contact, start byte, one sector per
 * acknowledgement, then the echo. Write and Read use a non-blocking descriptor and wait in poll.
 * Both record a dead line in LineLost_ instead of throwing, so RunUpload meets a failed write as
 * an empty answer from the next Read.
 */
#include "tool_side.h"

#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::size_t kSector = 128;
constexpr std::size_t kImageBytes = 62'592;

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    // Rounds up, so that a remainder of 0.4 ms polls for 1 ms instead of spinning with 0. A passed
    // deadline gives 0, because poll takes a negative time-out as endless.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

TToolSide::TToolSide(const std::string& path)
{
    Fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (Fd_ < 0)
        ThrowErrno("open");
    termios tio{};
    if (::tcgetattr(Fd_, &tio) < 0 || (::cfmakeraw(&tio), ::tcsetattr(Fd_, TCSANOW, &tio)) < 0) {
        const int saved = errno;
        ::close(Fd_);
        // close may overwrite errno, from which ThrowErrno builds its exception. The destructor
        // does not run when the constructor throws, hence the close here.
        errno = saved;
        ThrowErrno("termios");
    }
}

TToolSide::~TToolSide()
{
    ::close(Fd_);
}

void TToolSide::Write(std::string_view bytes)
{
    Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void TToolSide::Write(const std::uint8_t* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t n = ::write(Fd_, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{Fd_, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        LineLost_ = true;
        return;
    }
}

std::string TToolSide::Read(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    std::array<char, 4096> buffer{};
    while (got.size() < count && !LineLost_) {
        pollfd p{Fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        // Asks for no more than is still missing, so that bytes past `count` stay in the line for
        // the next Read.
        const ssize_t n = ::read(Fd_, buffer.data(), std::min(buffer.size(), count - got.size()));
        if (n > 0)
            got.append(buffer.data(), static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            LineLost_ = true;
    }
    return got;
}

std::vector<std::uint8_t> TestImage(unsigned seed)
{
    std::vector<std::uint8_t> image(kImageBytes);
    // The odd factor makes each full 256-byte block hold every byte value once, and i / 256 shifts
    // the next block: with seed 0, image[0] is 0 and image[256] is 1.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * (2 * seed + 1) + i / 256 + seed);
    return image;
}

std::uint8_t Sum8(const std::vector<std::uint8_t>& bytes)
{
    std::uint8_t sum = 0;
    for (const std::uint8_t b : bytes)
        sum = static_cast<std::uint8_t>(sum + b);
    return sum;
}

TUploadOutcome RunUpload(TToolSide& line, const std::vector<std::uint8_t>& image, std::string_view ack,
                         TUploadTimeouts timeouts)
{
    TUploadOutcome outcome;
    line.Write("US");
    outcome.Contact = line.Read(2, timeouts.Ack) == "OK";
    if (!outcome.Contact)
        return outcome;
    line.Write("O");
    const std::size_t sectors = image.size() / kSector;
    for (std::size_t s = 0; s < sectors; ++s) {
        // The first sector follows the start byte unasked, so 489 sectors need 488
        // acknowledgements.
        if (s > 0) {
            const std::string got = line.Read(ack.size(), timeouts.Ack);
            if (got != ack) {
                outcome.BadAck = got;
                outcome.LineLost = line.LineLost();
                return outcome;
            }
            ++outcome.Acked;
        }
        line.Write(image.data() + s * kSector, kSector);
    }
    outcome.Echo = line.Read(1, timeouts.Echo);
    outcome.LineLost = line.LineLost();
    return outcome;
}

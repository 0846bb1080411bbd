#include "devsim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstddef>
#include <optional>
#include <span>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "unique_fd.h"
#include "wake_pipe.h"

namespace {

using TClock = std::chrono::steady_clock;
using TTime = TClock::time_point;

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void SetFdFlags(int fd, int statusFlags)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | statusFlags) < 0)
        ThrowErrno("fcntl");
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        ThrowErrno("fcntl");
}

timespec ToTimespec(TClock::duration d)
{
    using namespace std::chrono;
    if (d < TClock::duration::zero())
        d = TClock::duration::zero();
    const auto secs = duration_cast<seconds>(d);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(d - secs).count());
    return ts;
}

// The device's answers go to the pty's master side as they are due; a full
// pty takes fewer, and the rest waits in the device for room.
class TPtyLine final : public TDeviceLine {
public:
    explicit TPtyLine(int fd) : Fd_(fd) {}
    std::size_t Send(std::span<const std::uint8_t> bytes, TTime) override
    {
        if (Failed)
            return 0;
        for (;;) {
            const ssize_t written = ::write(Fd_, bytes.data(), bytes.size());
            if (written >= 0) {
                Failed = written == 0 && !bytes.empty();
                return static_cast<std::size_t>(written);
            }
            if (errno == EINTR)
                continue;
            Failed = errno != EAGAIN && errno != EWOULDBLOCK;
            return 0;
        }
    }
    bool Failed = false;   // the far end is gone

private:
    int Fd_;
};

// Takes nothing: a device whose line is closed.
class TNoLine final : public TDeviceLine {
public:
    std::size_t Send(std::span<const std::uint8_t>, TTime) override { return 0; }
};

} // namespace

class TDeviceSimulator::TImpl {
public:
    TImpl(TDevSimOptions options, TDevSimEventSink onEvent);
    TImpl(TServedBy front, TDevSimOptions options, TDevSimEventSink onEvent);
    ~TImpl();
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    const std::string& SlavePath() const { return SlavePath_; }
    TDevSimReport Report() const;
    void CloseLine();
    bool WaitForTransferEnd(std::chrono::milliseconds timeout, std::stop_token stop) const;
    bool WaitUntilReadByTool(std::chrono::milliseconds timeout) const;
    void Drive(const std::function<void(TDeviceModel&)>& step);

private:
    void OpenPty();
    void Run();
    void Wake() const { Wake_.Wake(); }
    void ServeOnce(bool readable, bool writable);
    void ClosePty();   // caller holds Mutex_

    const TDevSimEventSink OnEvent_;
    const std::optional<TServedBy> Front_;

    TUniqueFd Master_;
    TUniqueFd Slave_;                   // our own: keeps the master from seeing a hang-up while no tool is connected;
                                        // closed under Mutex_
    TWakePipe Wake_;
    std::string SlavePath_;

    mutable std::mutex Mutex_;
    mutable std::condition_variable_any Changed_;
    TDeviceModel Model_;                // behind Mutex_; driven by the serving thread only
    bool CloseRequested_ = false;
    bool StopRequested_ = false;

    std::thread Thread_;                // last: starts when everything above is ready
};

TDeviceSimulator::TImpl::TImpl(TDevSimOptions options, TDevSimEventSink onEvent)
    : OnEvent_(std::move(onEvent)), Model_(std::move(options), static_cast<bool>(OnEvent_))
{
    OpenPty();
    Thread_ = std::thread([this] { Run(); });
}

TDeviceSimulator::TImpl::TImpl(TServedBy front, TDevSimOptions options, TDevSimEventSink onEvent)
    : OnEvent_(std::move(onEvent)), Front_(std::move(front)), Model_(std::move(options), static_cast<bool>(OnEvent_))
{
}

void TDeviceSimulator::TImpl::OpenPty()
{
    Master_ = TUniqueFd(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!Master_)
        ThrowErrno("posix_openpt");
    if (::grantpt(Master_.Get()) < 0)
        ThrowErrno("grantpt");
    if (::unlockpt(Master_.Get()) < 0)
        ThrowErrno("unlockpt");
    std::array<char, 128> name{};
    if (const int rc = ::ptsname_r(Master_.Get(), name.data(), name.size()); rc != 0) {
        errno = rc;
        ThrowErrno("ptsname_r");
    }
    SlavePath_ = name.data();
    SetFdFlags(Master_.Get(), O_NONBLOCK);

    Slave_ = TUniqueFd(::open(SlavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!Slave_)
        ThrowErrno("open pty slave");
    // A serial line translates nothing: all 256 byte values pass both ways,
    // whatever the tool does or does not set when it opens the slave.
    termios tio{};
    if (::tcgetattr(Slave_.Get(), &tio) < 0)
        ThrowErrno("tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(Slave_.Get(), TCSANOW, &tio) < 0)
        ThrowErrno("tcsetattr");
}

TDeviceSimulator::TImpl::~TImpl()
{
    if (!Thread_.joinable())
        return;
    {
        std::lock_guard lock(Mutex_);
        StopRequested_ = true;
    }
    Wake();
    Thread_.join();
}

void TDeviceSimulator::TImpl::Drive(const std::function<void(TDeviceModel&)>& step)
{
    std::vector<std::string> events;
    {
        std::lock_guard lock(Mutex_);
        step(Model_);
        events = Model_.TakeEvents();
        Changed_.notify_all();
    }
    for (const std::string& event : events)
        OnEvent_(event);
}

TDevSimReport TDeviceSimulator::TImpl::Report() const
{
    std::lock_guard lock(Mutex_);
    return Model_.Report();
}

void TDeviceSimulator::TImpl::CloseLine()
{
    if (Front_) {
        Drive([](TDeviceModel& model) { model.CloseLine(); });
        if (Front_->Wake)
            Front_->Wake();
        return;
    }
    std::unique_lock lock(Mutex_);
    if (Model_.LineClosed())
        return;
    CloseRequested_ = true;
    lock.unlock();
    Wake();
    lock.lock();
    // The descriptors belong to the serving thread; returning only once it has
    // closed them lets the caller rely on the far end being gone.
    Changed_.wait(lock, [this] { return Model_.LineClosed(); });
}

bool TDeviceSimulator::TImpl::WaitUntilReadByTool(std::chrono::milliseconds timeout) const
{
    // Neither a pty nor a socket tells anybody when the other side reads, so
    // this looks now and then; it is meant for the moment before a simulator
    // goes away.
    constexpr auto kLook = std::chrono::milliseconds(2);
    const auto deadline = TClock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(Mutex_);
            if (Front_) {
                if (Model_.LineClosed())
                    return false;
                if (Model_.Unsent() == 0 && (!Front_->AllSent || Front_->AllSent()))
                    return true;
            } else {
                if (!Slave_)
                    return false;
                // Poll, not FIONREAD: a byte just written to the master may
                // still be on its way into the slave's read buffer, where
                // FIONREAD does not count it yet; polling the slave moves it
                // there first.
                pollfd p{Slave_.Get(), POLLIN, 0};
                const int ready = ::poll(&p, 1, 0);
                if (ready < 0 && errno != EINTR)
                    return false;
                if (ready == 0 && Model_.Unsent() == 0)
                    return true;
            }
        }
        if (TClock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kLook);
    }
}

bool TDeviceSimulator::TImpl::WaitForTransferEnd(std::chrono::milliseconds timeout,
                                                 std::stop_token stop) const
{
    // Clamped so that "wait for ever" (a huge timeout) cannot overflow the clock.
    constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365);
    const auto deadline = TClock::now() + std::min(timeout, kLongest);
    std::unique_lock lock(Mutex_);
    return Changed_.wait_until(lock, stop, deadline, [this] { return Model_.TransferEnded(); });
}

void TDeviceSimulator::TImpl::Run()
{
#if defined(__linux__)
    // Byte times are about a millisecond; the default timer slack of 50 us
    // would add to every acknowledgement of a paced upload.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    for (;;) {
        std::array<pollfd, 2> fds{};
        fds[0] = {Wake_.ReadFd(), POLLIN, 0};
        nfds_t count = 1;
        TTime next = TTime::max();
        {
            std::lock_guard lock(Mutex_);
            if (Master_) {
                const bool room = Model_.InputRoom() > 0;
                // Output waits for room only when the model has found the pty full.
                const bool blocked = Model_.OutputBlocked();
                fds[1] = {Master_.Get(), static_cast<short>((room ? POLLIN : 0) | (blocked ? POLLOUT : 0)), 0};
                count = 2;
            }
            next = Model_.NextEvent();
        }
        timespec timeout{};
        const timespec* timeoutPtr = nullptr;
        if (next != TTime::max()) {
            timeout = ToTimespec(next - TClock::now());
            timeoutPtr = &timeout;
        }

        // ppoll fails otherwise only on a broken descriptor set, a fault of
        // ours; the thread then ends the program rather than spin.
        if (::ppoll(fds.data(), count, timeoutPtr, nullptr) < 0 && errno != EINTR)
            ThrowErrno("ppoll");

        if (fds[0].revents != 0) {
            Wake_.Drain();
            bool close = false;
            {
                std::lock_guard lock(Mutex_);
                if (StopRequested_)
                    return;
                close = std::exchange(CloseRequested_, false);
            }
            if (close)
                Drive([this](TDeviceModel& model) {
                    model.CloseLine();
                    ClosePty();
                });
        }
        const bool readable = count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        const bool writable = count == 2 && (fds[1].revents & POLLOUT) != 0;
        ServeOnce(readable, writable);
    }
}

void TDeviceSimulator::TImpl::ServeOnce(bool readable, bool writable)
{
    Drive([&](TDeviceModel& model) {
        if (!Master_) {
            TNoLine none;
            model.Advance(TClock::now(), none);
            return;
        }
        const TTime now = TClock::now();
        if (writable)
            model.ResumeOutput();
        std::array<std::uint8_t, 4096> buffer{};
        while (readable && Master_ && model.InputRoom() > 0) {
            const ssize_t got = ::read(Master_.Get(), buffer.data(), std::min(buffer.size(), model.InputRoom()));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (got <= 0) {
                // Cannot happen while our own slave descriptor is open; should
                // it happen anyway, a dead line must not turn into a poll storm.
                model.CloseLine();
                break;
            }
            model.Receive(std::span(buffer.data(), static_cast<std::size_t>(got)), now);
        }
        TPtyLine line(Master_.Get());
        model.Advance(now, line);
        if (line.Failed)
            model.CloseLine();
        if (model.LineClosed())
            ClosePty();
    });
}

void TDeviceSimulator::TImpl::ClosePty()
{
    // Closing the master and our own slave descriptor is what an unplugged
    // cable looks like to the tool: its reads end with EOF or EIO.
    Master_.Reset();
    Slave_.Reset();   // under the lock: WaitUntilReadByTool looks at it
}

TDeviceSimulator::TDeviceSimulator(TDevSimOptions options, TDevSimEventSink onEvent)
    : Impl_(std::make_unique<TImpl>(std::move(options), std::move(onEvent)))
{
}

TDeviceSimulator::TDeviceSimulator(TServedBy front, TDevSimOptions options, TDevSimEventSink onEvent)
    : Impl_(std::make_unique<TImpl>(std::move(front), std::move(options), std::move(onEvent)))
{
}

TDeviceSimulator::~TDeviceSimulator() = default;

void TDeviceSimulator::Drive(const std::function<void(TDeviceModel&)>& step)
{
    Impl_->Drive(step);
}

std::string TDeviceSimulator::SlavePath() const
{
    return Impl_->SlavePath();
}

TDevSimReport TDeviceSimulator::Report() const
{
    return Impl_->Report();
}

void TDeviceSimulator::CloseLine()
{
    Impl_->CloseLine();
}

bool TDeviceSimulator::WaitForTransferEnd(std::chrono::milliseconds timeout) const
{
    return Impl_->WaitForTransferEnd(timeout, std::stop_token{});
}

bool TDeviceSimulator::WaitForTransferEnd(std::chrono::milliseconds timeout, std::stop_token stop) const
{
    return Impl_->WaitForTransferEnd(timeout, std::move(stop));
}

bool TDeviceSimulator::WaitUntilReadByTool(std::chrono::milliseconds timeout) const
{
    return Impl_->WaitUntilReadByTool(timeout);
}

// The cancel of a command, held in one place: the front end owns the token
// and hands it to the port it uses; a request from any thread (Ctrl-C, the
// window closing, a station stopping) is seen by the running put or wait and
// every later one until it is cleared, and wakes a wait that sleeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class TCancelToken {
public:
    TCancelToken() = default;
    TCancelToken(const TCancelToken&) = delete;
    TCancelToken& operator=(const TCancelToken&) = delete;

    // Thread-safe. Sets the cancel and calls every waker attached now.
    void Request();
    // Thread-safe. The next command runs again.
    void Clear() { Requested_.store(false); }
    bool Requested() const { return Requested_.load(); }
    // Throws TCommandCancelled while a cancel is requested.
    void ThrowIfRequested() const;

    // A waker attached for as long as the returned object lives: called on
    // the requesting thread, so it must only post a wake-up to where the
    // sleeper lives (it must not block or take the sleeper's locks).
    class TAttachment {
    public:
        TAttachment() = default;
        TAttachment(TAttachment&& other) noexcept;
        TAttachment& operator=(TAttachment&& other) noexcept;
        TAttachment(const TAttachment&) = delete;
        TAttachment& operator=(const TAttachment&) = delete;
        ~TAttachment() { Detach(); }

    private:
        friend class TCancelToken;
        TAttachment(TCancelToken* token, std::uint64_t id) : Token_(token), Id_(id) {}
        void Detach();
        TCancelToken* Token_ = nullptr;
        std::uint64_t Id_ = 0;
    };
    [[nodiscard]] TAttachment Attach(std::function<void()> waker);

private:
    std::atomic<bool> Requested_{false};
    std::mutex Guard_;  // over Wakers_ and NextId_
    std::map<std::uint64_t, std::function<void()>> Wakers_;
    std::uint64_t NextId_ = 1;
};

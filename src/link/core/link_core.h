// The timing and matching rules of the serial link, free of any toolkit: the
// 55 ms tick, the byte-by-byte pattern match and the wait algorithm. The real
// port and the test fakes run the very same code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// One tick of the link's clock. Tick numbers are milliseconds of a monotonic
// clock divided by 55, rounded down; a wait of t ticks therefore lasts more
// than t x 55 ms and at most (t + 1) x 55 ms.
inline constexpr std::chrono::milliseconds kTickLength{55};

constexpr std::int64_t TickOf(std::int64_t milliseconds)
{
    return milliseconds / kTickLength.count();
}

// The clock of the real ports: the machine's monotonic clock in
// milliseconds (test fakes run on virtual time instead).
std::int64_t SteadyClockMs();

// The first millisecond at which the tick number is greater than `tick`.
constexpr std::int64_t FirstMsAfterTick(std::int64_t tick)
{
    return (tick + 1) * kTickLength.count();
}

// Case folding of the link: only a-z become A-Z; every other value, 0x80-0xFF
// included, is left alone (no locale, no code page).
constexpr std::uint8_t FoldCase(std::uint8_t byte)
{
    return (byte >= 'a' && byte <= 'z') ? static_cast<std::uint8_t>(byte - ('a' - 'A')) : byte;
}

// Matches a pattern against bytes fed one at a time. On a mismatch the match
// falls back to at most the received byte itself as a one-byte partial match;
// it does not search for longer self-overlaps, so "aab" is not found in
// "aaab". Devices rely on nothing better and nothing worse.
class TPatternMatcher {
public:
    TPatternMatcher(std::string_view pattern, bool ignoreCase);

    // Feed one received byte; true when the whole pattern has now been seen.
    bool Feed(std::uint8_t byte);
    std::size_t Matched() const { return Matched_; }

private:
    std::uint8_t Fold(std::uint8_t byte) const { return IgnoreCase_ ? FoldCase(byte) : byte; }

    std::string Pattern_;
    bool IgnoreCase_;
    std::size_t Matched_ = 0;
};

// What the wait algorithm needs of a port: a clock, the input store and a way
// to sleep until something happens. Implemented by the real port (an event
// loop) and by test fakes (virtual time).
class TWaitBackend {
public:
    virtual ~TWaitBackend() = default;

    // Monotonic clock in milliseconds.
    virtual std::int64_t NowMs() = 0;
    // Take the oldest received byte out of the input store; nullopt when empty.
    virtual std::optional<std::uint8_t> TakeByte() = 0;
    // Responsive waits: let the front end handle its pending events once.
    virtual void ProcessPendingEvents() = 0;
    // Sleep until a byte is waiting, the clock reaches `untilMs`, or (when
    // `responsive`) an event of the front end had to be handled. May return
    // early; never spins. May throw TLinkError (port lost) or
    // TCommandCancelled.
    virtual void WaitForInput(std::int64_t untilMs, bool responsive) = 0;
    // Without sleeping, moves into the input store what has arrived by now
    // but still waits below it (the OS, the toolkit): the wait's last look
    // once its deadline has passed. Fakes whose store is all there is need
    // nothing here.
    virtual void CollectArrived() {}
};

// The wait: take bytes one per pass until the pattern is seen or the tick
// number passes the deadline (start tick + timeoutTicks). The deadline says
// how long to wait, not whether a byte that came counts: a wait that finds
// its deadline passed (it slept past it, the process was stopped, the front
// end's events took long) takes one last look at everything that has arrived
// by then, and the pattern found there counts. Bytes after the match stay in
// the store; bytes taken before it, and on a time-out every byte, are gone.
// At most this many bytes are looked at in a wait's last look.
inline constexpr std::size_t kLastLookLimit = 65536;

bool RunWaitForString(TWaitBackend& io, std::string_view pattern, int timeoutTicks,
                      bool responsive, bool ignoreCase);

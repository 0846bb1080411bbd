// What the device protocol needs of a serial link. No toolkit types here, so a
// real port, a pseudo-terminal and a scripted fake are interchangeable.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// What went wrong, for the decisions of the front ends (a retry, a hint, an
// exit status): they decide on this, never on a message's words, which are
// only shown.
enum class TLinkErrorKind {
    Other,            // none of the below; the message says what
    NoSuchPort,       // nothing of that name, or a network host that cannot be resolved
    InUse,            // another program (or another port of ours) holds the device
    NoPermission,     // the user may not open the device
    NotASerialLine,   // a path that is no serial line (a file, a terminal, /dev/null)
    BadName,          // a port name that cannot be parsed
    Unreachable,      // a network port's host did not answer or cannot be reached
    Refused,          // a network port's connection or RFC 2217 was refused
    NotConfirmed,     // an RFC 2217 server did not confirm or refused a setting
    Lost,             // the port went away while it was open (TPortLost)
    NotOpen,          // a put or wait on a closed port
    OutputFull,       // the output queue has no room for the block
    NoPortChosen,     // the prompt was cancelled: no port to open
};

// An error of the link: a port that cannot be opened, a full output queue, a
// port that went away. The message is English and goes to the user as it is;
// the kind is what callers decide on.
class TLinkError : public std::runtime_error {
public:
    TLinkError(TLinkErrorKind kind, const std::string& message) : std::runtime_error(message), Kind_(kind) {}
    // For fakes and callers that have no kind to give.
    explicit TLinkError(const std::string& message) : TLinkError(TLinkErrorKind::Other, message) {}

    TLinkErrorKind Kind() const { return Kind_; }

private:
    TLinkErrorKind Kind_;
};

// The messages of the link's own errors, worded alike by every port: users
// and scripts know them by their words.
inline constexpr const char* kOutputFull = "Output buffer too small for block";
inline constexpr const char* kNotOpen = "Port not open";
// An open while no port is chosen, when the prompt chose none.
inline constexpr const char* kNoPortChosen = "The ComNumber property of the TApdComPort has not been set";

// The port went away while it was in use: a USB adapter unplugged, the far
// end of a pseudo-terminal closed, a network peer that closed or stopped
// reading. Reported by the put or wait that found it.
class TPortLost : public TLinkError {
public:
    explicit TPortLost(const std::string& message) : TLinkError(TLinkErrorKind::Lost, message) {}
};

// The command was stopped by the user (window closed, Ctrl-C). Not a failure
// of the link: front ends end the command quietly.
class TCommandCancelled : public std::runtime_error {
public:
    TCommandCancelled() : std::runtime_error("Operation cancelled") {}
};

class TDeviceLink {
public:
    virtual ~TDeviceLink() = default;

    // Setting the Open property. true opens the port (asking for the port while
    // none is chosen) and does nothing when it is open already; false closes it
    // and does nothing when it is closed. Throws TLinkError when the open fails.
    virtual void SetOpen(bool open) = 0;
    virtual bool IsOpen() const = 0;

    // The link's monotonic clock in milliseconds; its ticks are this / 55.
    virtual std::int64_t ClockMs() const = 0;

    // Queue bytes for sending and return at once. Throws TLinkError
    // "Output buffer too small for block" with nothing queued when the output
    // queue (4096 bytes) has less room than the bytes need.
    virtual void PutString(std::string_view bytes) = 0;
    virtual void PutChar(std::uint8_t byte) = 0;

    // Take received bytes until `pattern` (1 to 255 bytes, any values) has been
    // seen or `timeoutTicks` ticks of 55 ms have passed; true when seen in time.
    // `responsive`: keep the front end's events flowing while waiting.
    // `ignoreCase`: fold a-z to A-Z on both sides before comparing.
    virtual bool WaitForString(std::string_view pattern, int timeoutTicks, bool responsive,
                               bool ignoreCase) = 0;

    // Drop every byte received so far, wherever it waits: the input store,
    // the serial layer's buffer, the driver's queue, and the bytes kept from a
    // port that was lost. No byte received before the call can satisfy a later
    // wait; bytes that arrive after it can. Queued output is left alone.
    // Never throws: a closed or lost port, or a cancel, is reported by the
    // next put or wait.
    virtual void DiscardInput() = 0;
};

// ser2net (Debian's, version 4) run by a test or a benchmark as a real serial
// device server: in the foreground with a YAML configuration of its own,
// serving one device (a simulator's pty) on a loopback port it picks,
// stopped when done.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A loopback port free just now (nothing listens on it). Another program may
// take it before the caller does; ser2net's start tries again then.
std::uint16_t FreePort();

class TSer2Net {
public:
    enum class TMode { Raw, Rfc2217 };

    // The ser2net program, where it is installed.
    static std::optional<std::string> Program();

    // Serves `device` with ser2net's line settings `lineSettings` ("9600n81")
    // and connection options `options` ("name: value" YAML lines, e.g.
    // "chardelay: false"). Returns once ser2net listens. Throws
    // std::runtime_error with ser2net's output when it does not come up.
    TSer2Net(TMode mode, const std::string& device, const std::string& lineSettings = "9600n81",
             const std::vector<std::string>& options = {});
    ~TSer2Net();  // kills it if it still runs, and cleans up
    TSer2Net(const TSer2Net&) = delete;
    TSer2Net& operator=(const TSer2Net&) = delete;

    std::uint16_t Port() const { return Port_; }
    // "socket://127.0.0.1:PORT" or "rfc2217://127.0.0.1:PORT": the kind of
    // port the tool is told to use, whatever ser2net serves.
    std::string PortName(TMode as) const;
    pid_t Pid() const { return Pid_; }

    // Ends ser2net at once (SIGKILL), as a server that crashes or loses power.
    void Kill();
    // What ser2net printed.
    std::string Log() const;

private:
    bool Start(TMode mode, const std::string& device, const std::string& lineSettings,
               const std::vector<std::string>& options, std::string& failure);
    void Stop();

    std::string Dir_;
    std::uint16_t Port_ = 0;
    pid_t Pid_ = -1;
};

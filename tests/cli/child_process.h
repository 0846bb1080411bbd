// A program started for a test with its standard descriptors exactly as the
// test needs them: left closed, on pipes the test reads, or on descriptors
// the test hands over. QProcess can do none of the first and last.
//
// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE start at their default action
// and no signal is blocked, whatever the test runner inherited (a shell
// starts background jobs with SIGINT ignored), unless the test asks for a
// signal to start ignored.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TChildProcess {
public:
    struct TSetup {
        std::vector<int> Closed;                       // of 0, 1, 2: left closed in the child
        std::vector<std::pair<int, int>> Handed;       // {the test's descriptor, the child's number for it}
        std::vector<int> Ignored;                      // signals that start ignored
    };

    // Standard input is /dev/null, standard output and error are pipes that
    // the test reads, unless `setup` closes or hands over one of them.
    // Throws std::system_error when the program cannot be started.
    explicit TChildProcess(const std::vector<std::string>& args, const TSetup& setup = {});
    ~TChildProcess();   // kills (SIGKILL) and reaps the child if it still runs
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    pid_t Pid() const { return Pid_; }

    // Reads the pipes until standard output holds `text`; false when the
    // child ended or `limit` passed first.
    bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit);
    // The same for standard error.
    bool WaitForError(std::string_view text, std::chrono::milliseconds limit);
    // Polls the kernel function the child's main thread sleeps in
    // (/proc/PID/wchan) until it is `function`; false when `limit` passed.
    bool WaitForKernelWait(std::string_view function, std::chrono::milliseconds limit);
    // Polls until the child's main thread sleeps in the system call
    // `number` (SYS_read, ...; /proc/PID/syscall and /proc/PID/stat); false
    // when `limit` passed.
    bool WaitForSleepIn(long number, std::chrono::milliseconds limit);
    // Reads the pipes until the child has ended and closed them; false when
    // `limit` passed first.
    bool WaitForEnd(std::chrono::milliseconds limit);

    // The wait status (for WIFEXITED and friends); valid after WaitForEnd.
    int Status() const { return Status_; }
    // Exit code, or -1 when the child did not exit normally.
    int ExitCode() const;
    // The signal that ended the child, or 0 when it exited.
    int Signal() const;

    const std::string& Out() const { return Out_; }
    const std::string& Err() const { return Err_; }

private:
    // Reads what the pipes hold, waiting up to `slice` for something to come;
    // reaps the child once it has ended.
    void Pump(std::chrono::milliseconds slice);

    pid_t Pid_ = -1;
    int OutFd_ = -1;
    int ErrFd_ = -1;
    bool Reaped_ = false;
    int Status_ = 0;
    std::string Out_;
    std::string Err_;
};
